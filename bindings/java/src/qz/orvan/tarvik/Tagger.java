package qz.orvan.tarvik;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.Reader;
import java.io.UncheckedIOException;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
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
 * followed by an empty line.
 *
 * <p>Strings are encoded in UTF-8 on their way in and decoded from UTF-8 on their way out, so
 * that the toolkit sees the same bytes as the command line reading UTF-8 files: a model trained
 * on UTF-8 data labels UTF-8 text as the command line does. For a model trained on data in
 * another encoding (ISO-8859-1, say), load it with that charset; ISO-8859-1 hands every
 * character below U+0100 over as the byte of the same code, unchanged.
 *
 * <p>Errors: a malformed model, patch or input line throws a {@link TarvikException} whose
 * message is the command line's error text (with the place in the input when known); a model
 * file that cannot be read throws an {@link IOException}. The JVM always survives, and a
 * tagger whose call failed stays usable.
 *
 * <p>Calls on one tagger are serialised. An exception thrown by a line source or an output
 * consumer stops the call and reaches the caller unchanged; the tagger stays usable.
 */
public final class Tagger implements AutoCloseable {
	private final TarvikModel model;
	private final Charset charset;

	private Tagger(TarvikModel model, Charset charset) {
		this.model = model;
		this.charset = charset;
	}

	/**
	 * Loads the model file at path (its bytes taken as they are), for text in UTF-8.
	 *
	 * @throws IOException when the file cannot be read (missing, unreadable)
	 * @throws TarvikException when the file is not a valid model
	 */
	public static Tagger load(Path path) throws IOException {
		return load(path, StandardCharsets.UTF_8);
	}

	/**
	 * Loads the model file at path (its bytes taken as they are), for text in the given
	 * charset: the one of the data the model was trained on. A model image (written by
	 * {@code tarvik update --image}) is mapped by the native library rather than read.
	 *
	 * @throws IOException when the file cannot be read (missing, unreadable)
	 * @throws TarvikException when the file is not a valid model
	 */
	public static Tagger load(Path path, Charset charset) throws IOException {
		Objects.requireNonNull(charset, "charset");
		if (isImage(path))
			return new Tagger(TarvikModel.fromFile(path), charset);
		try (BufferedReader in =
		         Files.newBufferedReader(path, StandardCharsets.ISO_8859_1)) {
			return load(in, StandardCharsets.ISO_8859_1, charset);
		}
	}

	// The magic number of a model image (written by tarvik update --image), which is mapped
	// by the native side instead of being read line by line.
	private static final byte[] IMAGE_MAGIC = {0x7f, 'T', 'V', 'K', 'I', 'M', 'G', '\n'};

	private static boolean isImage(Path path) throws IOException {
		try (InputStream in = Files.newInputStream(path)) {
			return Arrays.equals(in.readNBytes(IMAGE_MAGIC.length), IMAGE_MAGIC);
		}
	}

	/**
	 * Loads a model from the text of a model file, for text in UTF-8.
	 *
	 * @throws TarvikException when the text is not a valid model
	 */
	public static Tagger load(Reader modelText) throws IOException {
		return load(modelText, StandardCharsets.UTF_8);
	}

	/**
	 * Loads a model from the text of a model file written in the given charset, for text in
	 * that charset.
	 *
	 * @throws TarvikException when the text is not a valid model
	 */
	public static Tagger load(Reader modelText, Charset charset) throws IOException {
		return load(modelText, charset, charset);
	}

	private static Tagger load(Reader modelText, Charset modelCharset, Charset charset)
	    throws IOException {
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
			}, modelCharset, charset);
		} catch (UncheckedIOException e) {
			throw e.getCause();
		}
	}

	/**
	 * Loads a model from the lines of a model file, without their line ends, for text in
	 * UTF-8.
	 *
	 * @throws TarvikException when the lines are not a valid model
	 */
	public static Tagger fromLines(Iterable<String> modelLines) {
		return fromLines(modelLines, StandardCharsets.UTF_8);
	}

	/**
	 * Loads a model from the lines of a model file in the given charset, without their line
	 * ends, for text in that charset.
	 *
	 * @throws TarvikException when the lines are not a valid model
	 */
	public static Tagger fromLines(Iterable<String> modelLines, Charset charset) {
		return fromLines(modelLines, charset, charset);
	}

	private static Tagger fromLines(Iterable<String> modelLines, Charset modelCharset,
	                                Charset charset) {
		Objects.requireNonNull(charset, "charset");
		try (LineIO io = new LineIO(modelLines.iterator(), null, modelCharset)) {
			return new Tagger(io.run(() -> new TarvikModel(io)), charset);
		}
	}

	/** The charset of the text this tagger labels. */
	public Charset charset() {
		return charset;
	}

	/**
	 * Labels the lines and returns the output lines.
	 *
	 * @throws TarvikException when a line cannot be labelled (a column the model's patterns
	 *     read is missing, say)
	 */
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
		try (LineIO io = new LineIO(lines, out, charset)) {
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

	/**
	 * Feeds lines to the toolkit and splits its output into lines. The native side takes
	 * and gives one byte per character: strings are encoded into such characters on the way
	 * in, decoded from them on the way out.
	 */
	private static final class LineIO extends TarvikIO {
		private final Iterator<String> lines;
		private final Consumer<String> out;
		private final Charset charset; // null: characters pass as they are
		private final StringBuilder partial = new StringBuilder();
		private Throwable failure;

		LineIO(Iterator<String> lines, Consumer<String> out, Charset charset) {
			this.lines = lines;
			this.out = out;
			this.charset = charset.equals(StandardCharsets.ISO_8859_1) ? null : charset;
		}

		private String encode(String text) {
			if (charset == null)
				return text;
			return new String(text.getBytes(charset), StandardCharsets.ISO_8859_1);
		}

		private String decode(String bytes) {
			if (charset == null)
				return bytes;
			return new String(bytes.getBytes(StandardCharsets.ISO_8859_1), charset);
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
				return encode(line);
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
						out.accept(decode(text.substring(from, nl)));
					} else {
						partial.append(text, from, nl);
						out.accept(decode(partial.toString()));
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
		// thrown, not as its copy rebuilt by the native side, and the toolkit's errors have
		// their message decoded as the output is.
		<T> T run(Call<T> call) {
			try {
				return call.call();
			} catch (TarvikException e) {
				if (failure == null) {
					if (charset == null)
						throw e;
					TarvikException d = new TarvikException(decode(e.getMessage()));
					d.setStackTrace(e.getStackTrace());
					throw d;
				}
				throw rethrowFailure(e);
			} catch (RuntimeException | Error e) {
				throw rethrowFailure(e);
			}
		}

		private RuntimeException rethrowFailure(Throwable e) {
			Throwable f = failure;
			if (f instanceof RuntimeException r)
				throw r;
			if (f instanceof Error r)
				throw r;
			if (e instanceof Error r)
				throw r;
			throw (RuntimeException)e;
		}

		void finish() {
			if (partial.length() > 0) {
				out.accept(decode(partial.toString()));
				partial.setLength(0);
			}
		}
	}
}
