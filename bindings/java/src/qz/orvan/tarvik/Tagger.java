package qz.orvan.tarvik;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.Reader;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;
import java.util.Objects;
import java.util.function.Consumer;
import java.util.stream.Stream;

/**
 * A stored model, ready to label text.
 *
 * <pre>{@code
 * try (Tagger tagger = Tagger.load(Path.of("model.txt"))) {
 *     List<String> out = tagger.label(List.of("He PRP", "reckons VBZ", ""));
 * }
 * }</pre>
 *
 * <p>Input is one token per line, columns separated by white space, sequences separated by
 * blank lines. Each output line is the input line, a tab and its label, and every sequence is
 * followed by an empty line. Characters travel as ISO-8859-1: read files with that charset to
 * hand the toolkit their bytes unchanged; characters above U+00FF become '?'.
 *
 * <p>Calls on one tagger are serialised. An exception thrown by a line source or an output
 * consumer stops the call and reaches the caller unchanged; the tagger stays usable.
 */
public final class Tagger implements AutoCloseable {
	private final TarvikModel model;

	private Tagger(TarvikModel model) {
		this.model = model;
	}

	/** Loads the model file at path (its bytes taken as they are). */
	public static Tagger load(Path path) throws IOException {
		try (BufferedReader in =
		         Files.newBufferedReader(path, StandardCharsets.ISO_8859_1)) {
			return load(in);
		}
	}

	/** Loads a model from the text of a model file. */
	public static Tagger load(Reader modelText) throws IOException {
		BufferedReader in = modelText instanceof BufferedReader
		                        ? (BufferedReader)modelText
		                        : new BufferedReader(modelText);
		try {
			return fromLines(() -> new Iterator<String>() {
				private String next;

				@Override
				public boolean hasNext() {
					if (next == null) {
						try {
							next = in.readLine();
						} catch (IOException e) {
							throw new UncheckedIOException(e);
						}
					}
					return next != null;
				}

				@Override
				public String next() {
					hasNext();
					String line = next;
					next = null;
					return line;
				}
			});
		} catch (UncheckedIOException e) {
			throw e.getCause();
		}
	}

	/** Loads a model from the lines of a model file, without their line ends. */
	public static Tagger fromLines(Iterable<String> modelLines) {
		try (LineIO io = new LineIO(modelLines.iterator(), null)) {
			return new Tagger(io.run(() -> new TarvikModel(io)));
		}
	}

	/** Labels the lines and returns the output lines. */
	public List<String> label(List<String> lines) {
		List<String> out = new ArrayList<>(lines.size() + lines.size() / 4 + 1);
		label(lines, out::add);
		return out;
	}

	/** Labels the lines, handing each output line (without line end) to out. */
	public void label(Iterable<String> lines, Consumer<String> out) {
		label(lines.iterator(), out);
	}

	/** Labels the lines of a stream, handing each output line (without line end) to out. */
	public void label(Stream<String> lines, Consumer<String> out) {
		label(lines.iterator(), out);
	}

	private synchronized void label(Iterator<String> lines, Consumer<String> out) {
		Objects.requireNonNull(out, "out");
		try (LineIO io = new LineIO(lines, out)) {
			io.run(() -> {
				model.label(io);
				return null;
			});
			io.finish();
		}
	}

	/** Releases the model. Later calls do nothing. */
	@Override
	public synchronized void close() {
		model.close();
	}

	/** Feeds lines to the toolkit and splits its output into lines. */
	private static final class LineIO extends TarvikIO {
		private final Iterator<String> lines;
		private final Consumer<String> out;
		private final StringBuilder partial = new StringBuilder();
		private Throwable failure;

		LineIO(Iterator<String> lines, Consumer<String> out) {
			this.lines = lines;
			this.out = out;
		}

		@Override
		public String readline() {
			try {
				if (!lines.hasNext())
					return null;
				String line = lines.next();
				if (line == null)
					throw new NullPointerException("null line");
				if (line.indexOf('\n') >= 0)
					throw new IllegalArgumentException(
					    "line holds a line feed: " + line);
				return line;
			} catch (RuntimeException | Error e) {
				failure = e;
				throw e;
			}
		}

		@Override
		public void append(String text) {
			if (out == null)
				return;
			try {
				int from = 0;
				for (int nl; (nl = text.indexOf('\n', from)) >= 0; from = nl + 1) {
					if (partial.length() == 0) {
						out.accept(text.substring(from, nl));
					} else {
						partial.append(text, from, nl);
						out.accept(partial.toString());
						partial.setLength(0);
					}
				}
				partial.append(text, from, text.length());
			} catch (RuntimeException | Error e) {
				failure = e;
				throw e;
			}
		}

		interface Call<T> {
			T call();
		}

		// Runs a native call; an exception of our own source or sink comes back as it was
		// thrown, not as its copy rebuilt by the native side.
		<T> T run(Call<T> call) {
			try {
				return call.call();
			} catch (RuntimeException | Error e) {
				Throwable f = failure;
				if (f instanceof RuntimeException r)
					throw r;
				if (f instanceof Error r)
					throw r;
				throw e;
			}
		}

		void finish() {
			if (partial.length() > 0) {
				out.accept(partial.toString());
				partial.setLength(0);
			}
		}
	}
}
