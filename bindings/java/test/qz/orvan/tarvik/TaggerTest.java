package qz.orvan.tarvik;

import static qz.orvan.tarvik.TestRunner.check;
import static qz.orvan.tarvik.TestRunner.eq;
import static qz.orvan.tarvik.TestRunner.throwsExactly;

import java.io.IOException;
import java.io.Reader;
import java.io.StringReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/** The idiomatic API. */
public class TaggerTest {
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
		try (Tagger tagger = Tagger.fromLines(Fixtures.MODEL)) {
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
		try (Tagger tagger = Tagger.load(modelFile())) {
			eq(OUTPUT, tagger.label(INPUT));
		}
		try (Tagger tagger =
		         Tagger.load(new StringReader(String.join("\n", Fixtures.MODEL)))) {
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
		try (Tagger tagger = Tagger.fromLines(Fixtures.MODEL)) {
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
		try (Tagger tagger = Tagger.fromLines(Fixtures.MODEL)) {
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
		Tagger tagger = Tagger.fromLines(Fixtures.MODEL);
		List<String> out = new ArrayList<>();
		tagger.label(INPUT, line -> {
			tagger.close();
			out.add(line);
		});
		eq(OUTPUT, out);
		throwsExactly(IllegalStateException.class, () -> tagger.label(INPUT));
	}

	void testClosedTagger() {
		Tagger tagger = Tagger.fromLines(Fixtures.MODEL);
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
		try (Tagger tagger = Tagger.fromLines(Fixtures.MODEL)) {
			StringBuilder java = new StringBuilder();
			tagger.label(input, line -> java.append(line).append('\n'));
			eq(cli, java.toString());
		}
	}
}
