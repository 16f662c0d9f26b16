import java.util.ArrayDeque;
import java.util.List;
import qz.orvan.tarvik.TarvikIO;
import qz.orvan.tarvik.TarvikJNI;

/**
 * A host whose class path holds only TarvikJNI and TarvikIO: it loads a model and labels
 * through the director, and a bad model reaches it as a RuntimeException. Exits with status 1
 * when what it saw differs from what it expects.
 */
public class MinimalHost {
	static class Lines extends TarvikIO {
		final ArrayDeque<String> lines;
		final StringBuilder out = new StringBuilder();

		Lines(List<String> lines) {
			this.lines = new ArrayDeque<>(lines);
		}

		@Override
		public String readline() {
			return lines.poll();
		}

		@Override
		public void append(String text) {
			out.append(text);
		}
	}

	static final List<String> MODEL =
	    List.of("#mdl#2#3", "#rdr#2/0/0", "9:u:%x[0,0],", "1:b,", "#qrk#3", "1:N,", "1:V,",
	            "1:X,", "#qrk#4", "5:u:cat,", "6:u:runs,", "6:u:dogs,", "1:b,", "0=0x1p+0",
	            "4=0x1p+0", "8=0x1p+0");

	public static void main(String[] args) {
		StringBuilder seen = new StringBuilder();
		Lines source = new Lines(MODEL);
		long model = TarvikJNI.new_TarvikModel(source.cPtr, source);
		source.delete();
		Lines data = new Lines(List.of("cat", "runs", "", "dogs"));
		TarvikJNI.TarvikModel_label(model, null, data.cPtr, data);
		seen.append(data.out);
		data.delete();
		TarvikJNI.delete_TarvikModel(model);

		Lines bad = new Lines(List.of("#mdl#2#3", "#rdr#x"));
		try {
			TarvikJNI.new_TarvikModel(bad.cPtr, bad);
			seen.append("no exception\n");
		} catch (RuntimeException e) {
			seen.append(e.getClass().getName() + ": " + e.getMessage() + "\n");
		}
		bad.delete();

		String expected = "cat\tN\nruns\tV\n\ndogs\tX\n\n"
		                  + "java.lang.RuntimeException: broken file, invalid reader format\n";
		if (!seen.toString().equals(expected)) {
			System.err.print("expected:\n" + expected + "seen:\n" + seen);
			System.exit(1);
		}
	}
}
