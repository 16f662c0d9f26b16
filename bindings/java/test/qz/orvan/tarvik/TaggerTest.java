package qz.orvan.tarvik;

import static qz.orvan.tarvik.TestRunner.check;
import static qz.orvan.tarvik.TestRunner.eq;
import static qz.orvan.tarvik.TestRunner.throwsExactly;

import java.io.IOException;
import java.io.Reader;
import java.io.StringReader;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/** The idiomatic API. */
public class TaggerTest {
	// The fixture model holds one byte per character.
	static final Charset LATIN1 = StandardCharsets.ISO_8859_1;
	static final List<String> INPUT = List.of("cat", "runs extra", "", "", "caf\u00e9", "cat");
	static final List<String> OUTPUT =
	    List.of("cat\tN", "runs extra\tV", "", "caf\u00e9\tX", "cat\tN", "");

	static Path modelFile() throws IOException {
		Path file = Files.createTempFile("tarvik", ".mdl");
		file.toFile().deleteOnExit();
		Files.write(file, Fixtures.MODEL, StandardCharsets.ISO_8859_1);
		return file;
	}

	void testLabelsListsStreamsAndIterables() {
		try (Tagger tagger = Tagger.fromLines(Fixtures.MODEL, LATIN1)) {
			eq(OUTPUT, tagger.label(INPUT));
			List<String> out = new ArrayList<>();
			tagger.label(INPUT.stream(), out::add);
			eq(OUTPUT, out);
			out.clear();
			tagger.label((Iterable<String>)INPUT, out::add);
			eq(OUTPUT, out);
			eq(List.of(), tagger.label(List.of()));
			eq(List.of(), tagger.label(List.of("", "  ")));
		}
	}

	void testLoadsFromAFileAndAReader() throws IOException {
		try (Tagger tagger = Tagger.load(modelFile(), LATIN1)) {
			eq(OUTPUT, tagger.label(INPUT));
		}
		try (Tagger tagger =
		         Tagger.load(new StringReader(String.join("\n", Fixtures.MODEL)), LATIN1)) {
			eq(OUTPUT, tagger.label(INPUT));
		}
	}

	void testReaderFailureIsThrownAsIs() {
		IOException failure = new IOException("disk gone");
		Reader broken = new Reader() {
			@Override
			public int read(char[] buf, int off, int len) throws IOException {
				throw failure;
			}

			@Override
			public void close() {}
		};
		check(throwsExactly(IOException.class, () -> Tagger.load(broken)) == failure,
		      "the reader's own exception");
	}

	void testSourceAndConsumerFailuresAreThrownAsIs() {
		try (Tagger tagger = Tagger.fromLines(Fixtures.MODEL, LATIN1)) {
			IllegalStateException failure = new IllegalStateException("source");
			Iterable<String> source = () -> new Iterator<String>() {
				int n;

				@Override
				public boolean hasNext() {
					return true;
				}

				@Override
				public String next() {
					if (++n == 3)
						throw failure;
					return "cat";
				}
			};
			check(throwsExactly(IllegalStateException.class,
			                    () -> tagger.label(source, line -> {})) == failure,
			      "the source's own exception");

			UnsupportedOperationException refused = new UnsupportedOperationException();
			List<String> seen = new ArrayList<>();
			check(throwsExactly(UnsupportedOperationException.class,
			                    ()
			                        -> tagger.label(Stream.of("cat", "", "runs", ""),
			                                        line -> {
				                                        if (line.startsWith("runs"))
					                                        throw refused;
				                                        seen.add(line);
			                                        })) == refused,
			      "the consumer's own exception");
			eq(List.of("cat\tN", ""), seen);

			eq(OUTPUT, tagger.label(INPUT), "the tagger is still usable");
		}
	}

	void testRejectsLinesItCannotPass() {
		try (Tagger tagger = Tagger.fromLines(Fixtures.MODEL, LATIN1)) {
			eq("line holds a line feed: cat\nruns",
			   throwsExactly(IllegalArgumentException.class,
			                 () -> tagger.label(List.of("cat\nruns")))
			       .getMessage());
			List<String> withNull = new ArrayList<>(List.of("cat"));
			withNull.add(null);
			eq("null line",
			   throwsExactly(NullPointerException.class, () -> tagger.label(withNull))
			       .getMessage());
			eq(List.of("cat\tN", ""), tagger.label(List.of("cat")));
		}
	}

	void testCloseFromTheConsumerEndsAfterTheCall() {
		Tagger tagger = Tagger.fromLines(Fixtures.MODEL, LATIN1);
		List<String> out = new ArrayList<>();
		tagger.label(INPUT, line -> {
			tagger.close();
			out.add(line);
		});
		eq(OUTPUT, out);
		throwsExactly(IllegalStateException.class, () -> tagger.label(INPUT));
	}

	void testClosedTagger() {
		Tagger tagger = Tagger.fromLines(Fixtures.MODEL, LATIN1);
		tagger.close();
		tagger.close();
		eq("TarvikModel is closed",
		   throwsExactly(IllegalStateException.class, () -> tagger.label(INPUT))
		       .getMessage());
	}

	// Same model, same input: the same bytes as the command line's label mode.
	void testMatchesTheCommandLine() throws Exception {
		String binary = System.getProperty("tarvik.binary");
		if (binary == null || !Files.isExecutable(Path.of(binary))) {
			System.out.println("skip: no tarvik binary");
			return;
		}
		List<String> input = new ArrayList<>(INPUT);
		input.addAll(List.of("", "runs", "  cat\t", "caf?", "caf\u00e9 x y"));
		Path data = Files.createTempFile("tarvik", ".txt");
		data.toFile().deleteOnExit();
		Files.write(data, input, StandardCharsets.ISO_8859_1);
		Process p = new ProcessBuilder(binary, "label", "-m", modelFile().toString(),
		                               data.toString())
		                .redirectError(ProcessBuilder.Redirect.DISCARD)
		                .start();
		String cli =
		    new String(p.getInputStream().readAllBytes(), StandardCharsets.ISO_8859_1);
		check(p.waitFor(30, TimeUnit.SECONDS), "command ends");
		eq(0, p.exitValue(), "command exit status");
		try (Tagger tagger = Tagger.fromLines(Fixtures.MODEL, LATIN1)) {
			StringBuilder java = new StringBuilder();
			tagger.label(input, line -> java.append(line).append('\n'));
			eq(cli, java.toString());
		}
	}

	// A model image, written by the command, is mapped by Tagger.load and labels as its text.
	void testMapsAModelImage() throws Exception {
		String binary = System.getProperty("tarvik.binary");
		if (binary == null || !Files.isExecutable(Path.of(binary))) {
			System.out.println("skip: no tarvik binary");
			return;
		}
		Path image = Files.createTempFile("tarvik", ".img");
		image.toFile().deleteOnExit();
		Process p = new ProcessBuilder(binary, "update", "-m", modelFile().toString(), "--image",
		                               image.toString())
		                .redirectError(ProcessBuilder.Redirect.DISCARD)
		                .start();
		check(p.waitFor(30, TimeUnit.SECONDS), "command ends");
		eq(0, p.exitValue(), "command exit status");
		try (Tagger tagger = Tagger.load(image, LATIN1)) {
			eq(OUTPUT, tagger.label(INPUT));
			eq(LATIN1, tagger.charset());
		}
		byte[] bytes = Files.readAllBytes(image);
		bytes[bytes.length / 2] ^= 1;
		Path damaged = Files.createTempFile("tarvik", ".img");
		damaged.toFile().deleteOnExit();
		Files.write(damaged, bytes);
		TarvikException e =
		    throwsExactly(TarvikException.class, () -> Tagger.load(damaged, LATIN1));
		eq("invalid model image: checksum mismatch, the file is damaged\n  at " + damaged,
		   e.getMessage());
	}

	// Runs first (methods run in name order), so that these are the JVM's first TarvikIO
	// objects: the native side fills its caches while four threads connect at once.
	void testAtOnceFourThreadsCreateTheirFirstTarvikIO() throws Exception {
		ExecutorService pool = Executors.newFixedThreadPool(4);
		try {
			CountDownLatch start = new CountDownLatch(1);
			List<Future<List<String>>> results = new ArrayList<>();
			for (int i = 0; i < 4; i++)
				results.add(pool.submit(() -> {
					start.await();
					try (Fixtures.Lines io = new Fixtures.Lines(Fixtures.MODEL);
					     TarvikModel model = new TarvikModel(io);
					     Fixtures.Lines in = new Fixtures.Lines("cat", "runs")) {
						model.label(in);
						return in.pieces;
					}
				}));
			start.countDown();
			for (Future<List<String>> r : results)
				eq(Fixtures.pieces(new String[] {"cat", "N", "runs", "V"}),
				   r.get(60, TimeUnit.SECONDS));
		} finally {
			pool.shutdownNow();
		}
	}

	// Bad models, a missing file and a bad data line each throw, in one JVM, and a good
	// model labels afterwards.
	void testMalformedInputThrowsAndTheJvmCarriesOn() throws Exception {
		List<String> truncated = Fixtures.MODEL.subList(0, Fixtures.MODEL.size() - 2);
		List<String> badCount = new ArrayList<>(Fixtures.MODEL);
		badCount.set(5, "3:N,");
		Path garbageFile = Files.createTempFile("tarvik", ".mdl");
		garbageFile.toFile().deleteOnExit();
		Files.write(garbageFile, List.of("\u00ff\u0000garbage", "more"), LATIN1);
		Object[][] models = {
		    {"garbage", List.of("not a model"), "invalid model format"},
		    {"empty", List.of(), "invalid model format"},
		    {"truncated", truncated, "invalid model format"},
		    {"bad counted string", badCount, "invalid format"},
		    {"bad reader line", List.of("#mdl#2#0", "#rdr#"), "broken file, invalid reader format"},
		    {"bad pattern", List.of("#mdl#2#0", "#rdr#1/0/0", "9:u:%y[0,0],"),
		     "unknown command type: 'y'"},
		};
		for (int round = 0; round < 2; round++) {
			for (Object[] c : models) {
				@SuppressWarnings("unchecked")
				List<String> lines = (List<String>)c[1];
				String msg = throwsExactly(TarvikException.class,
				                           () -> Tagger.fromLines(lines, LATIN1).close())
				                 .getMessage();
				check(msg.startsWith((String)c[2]), c[0] + ": " + msg);
				// A format error has no reason of the system to show.
				check(!msg.contains("\n\t<"), c[0] + ": " + msg);
			}
			String fromFile = throwsExactly(TarvikException.class,
			                                () -> Tagger.load(garbageFile).close())
			                      .getMessage();
			eq("invalid model format", fromFile, "garbage file");
			Throwable missing = null;
			try {
				Tagger.load(Path.of("/nonexistent/tarvik.mdl")).close();
			} catch (Throwable t) {
				missing = t;
			}
			check(missing instanceof IOException, "missing file: " + missing);
		}
		// A data line short of the column a pattern reads.
		List<String> twoColumns = new ArrayList<>(Fixtures.MODEL);
		twoColumns.set(1, "#rdr#2/1/0");
		twoColumns.set(2, "9:u:%x[0,1],");
		try (Tagger tagger = Tagger.fromLines(twoColumns, LATIN1)) {
			eq("missing tokens, cannot apply pattern",
			   throwsExactly(TarvikException.class, () -> tagger.label(List.of("cat")))
			       .getMessage());
			eq(List.of("x cat\tN", ""), tagger.label(List.of("x cat")), "the tagger still labels");
		}
		try (Tagger tagger = Tagger.load(modelFile(), LATIN1)) {
			eq(OUTPUT, tagger.label(INPUT));
		}
	}

	// A model of UTF-8 data labels UTF-8 text from Java as the command line labels the file.
	void testUtf8TextLabelsAsTheCommandLine() throws Exception {
		String binary = System.getProperty("tarvik.binary");
		if (binary == null || !Files.isExecutable(Path.of(binary))) {
			System.out.println("skip: no tarvik binary");
			return;
		}
		// The fixture with "u:caf\u00e9" counted in UTF-8 bytes.
		List<String> model = new ArrayList<>(Fixtures.MODEL);
		model.set(model.indexOf("6:u:caf\u00e9,"), "7:u:caf\u00e9,");
		Path mdl = Files.createTempFile("tarvik", ".mdl");
		mdl.toFile().deleteOnExit();
		Files.write(mdl, model, StandardCharsets.UTF_8);
		List<String> input = List.of("caf\u00e9", "caf?", "cat", "", "\u20ac caf\u00e9",
		                             "caf\u00e9 \u4e2d", "runs");
		Path data = Files.createTempFile("tarvik", ".txt");
		data.toFile().deleteOnExit();
		Files.write(data, input, StandardCharsets.UTF_8);
		Process p = new ProcessBuilder(binary, "label", "-m", mdl.toString(), data.toString())
		                .redirectError(ProcessBuilder.Redirect.DISCARD)
		                .start();
		String cli = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
		check(p.waitFor(30, TimeUnit.SECONDS), "command ends");
		eq(0, p.exitValue(), "command exit status");
		check(cli.startsWith("caf\u00e9\tX\ncaf?\tV\n"), "the command tells caf\u00e9 from caf?");
		for (Tagger tagger : List.of(Tagger.load(mdl), Tagger.fromLines(model))) {
			try (tagger) {
				eq(StandardCharsets.UTF_8, tagger.charset());
				StringBuilder java = new StringBuilder();
				tagger.label(input, line -> java.append(line).append('\n'));
				eq(cli, java.toString());
			}
		}
		// The second column read by the patterns, past a character of three bytes.
		List<String> secondColumn = new ArrayList<>(model);
		secondColumn.set(2, "9:u:%x[0,1],");
		try (Tagger tagger = Tagger.fromLines(secondColumn)) {
			eq(List.of("\u4e2d caf\u00e9\tX", ""), tagger.label(List.of("\u4e2d caf\u00e9")));
		}
		// Error messages come decoded as the output does.
		List<String> raw = List.of("#mdl#2#0", "#rdr#0/0/0", "#qrk#1", "1:A,", "#qrk#1", "3:u:a,");
		try (Tagger tagger = Tagger.fromLines(raw)) {
			eq("invalid feature: caf\u00e9",
			   throwsExactly(TarvikException.class, () -> tagger.label(List.of("caf\u00e9")))
			       .getMessage());
		}
	}
}
