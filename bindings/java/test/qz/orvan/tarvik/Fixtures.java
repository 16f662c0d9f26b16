package qz.orvan.tarvik;

import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Deque;
import java.util.List;

/** A small model and line sources shared by the tests. */
final class Fixtures {
	private Fixtures() {}

	/**
	 * A CRF over the token of column 0 with labels N, V, X: cat is N, runs is V, "caf\u00e9" is
	 * X and "caf?" is V; transitions weigh nothing. The observation "u:caf\u00e9" is six bytes
	 * long in the file, which holds one byte per character.
	 */
	static final List<String> MODEL =
	    List.of("#mdl#2#4", "#rdr#2/0/0", "9:u:%x[0,0],", "1:b,", "#qrk#3", "1:N,", "1:V,",
	            "1:X,", "#qrk#5", "5:u:cat,", "6:u:runs,", "6:u:caf\u00e9,", "6:u:caf?,",
	            "1:b,", "0=0x1p+0", "4=0x1p+0", "8=0x1p+0", "10=0x1p+0");

	/** Serves the given lines, then null; records every piece appended. */
	static class Lines extends TarvikIO {
		final Deque<String> lines;
		final List<String> pieces = new ArrayList<>();
		int reads;

		Lines(List<String> lines) {
			this.lines = new ArrayDeque<>(lines);
		}

		Lines(String... lines) {
			this(Arrays.asList(lines));
		}

		@Override
		public String readline() {
			reads++;
			return lines.poll();
		}

		@Override
		public void append(String text) {
			pieces.add(text);
		}
	}

	static TarvikModel model() {
		try (Lines io = new Lines(MODEL)) {
			return new TarvikModel(io);
		}
	}

	/** Pieces that label mode writes for the sequences given as {line, label} pairs. */
	static List<String> pieces(String[]... sequences) {
		List<String> out = new ArrayList<>();
		for (String[] seq : sequences) {
			for (int i = 0; i < seq.length; i += 2) {
				out.add(seq[i] + "\t");
				out.add(seq[i + 1]);
				out.add("\n");
			}
			out.add("\n");
		}
		return out;
	}

	static String repeat(char c, int n) {
		return String.valueOf(c).repeat(n);
	}
}
