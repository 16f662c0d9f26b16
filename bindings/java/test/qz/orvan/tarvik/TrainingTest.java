package qz.orvan.tarvik;

import static qz.orvan.tarvik.TestRunner.check;
import static qz.orvan.tarvik.TestRunner.eq;
import static qz.orvan.tarvik.TestRunner.throwsExactly;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;

/** Training from Java: the command's model, and a training stopped from another thread. */
public class TrainingTest {
	static final String STOPPED_EARLY =
	    "interrupted before the first iteration ended: no model written";

	final Path source = Path.of(System.getProperty("tarvik.source", "."));
	final Path data = source.resolve("examples/train.txt");
	final Path patterns = source.resolve("examples/chunking.pat");

	static Path scratch() throws IOException {
		Path dir = Files.createTempDirectory("tarvik");
		dir.toFile().deleteOnExit();
		return dir;
	}

	/** The model file the command writes with these switches, or null without the command. */
	Path commandModel(Path dir, String... options) throws Exception {
		String binary = System.getProperty("tarvik.binary");
		if (binary == null || !Files.isExecutable(Path.of(binary)))
			return null;
		Path out = dir.resolve("cmd.mdl");
		List<String> cmd = new ArrayList<>(List.of(binary, "train"));
		cmd.addAll(Arrays.asList(options));
		cmd.addAll(List.of(data.toString(), out.toString()));
		Process p = new ProcessBuilder(cmd).redirectErrorStream(true)
		                .redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
		eq(0, p.waitFor(), "tarvik train");
		return out;
	}

	void testTrainsTheCommandsModel() throws Exception {
		Path dir = scratch();
		Path model = dir.resolve("java.mdl");
		String[] options = {"-p", patterns.toString(), "-i", "3"};
		try (Training training = new Training()) {
			training.train(data, model, options);
		}
		Path want = commandModel(dir, options);
		if (want == null) {
			System.out.println("skip: no tarvik binary");
			return;
		}
		eq(Files.readString(want, StandardCharsets.ISO_8859_1),
		   Files.readString(model, StandardCharsets.ISO_8859_1), "model");
		// And the model labels.
		try (Tagger tagger = Tagger.load(model)) {
			check(tagger.label(List.of("He PRP")).get(0).startsWith("He PRP\t"), "labelled");
		}
	}

	// Stopped by another thread once an iteration has ended (the log says so), training ends
	// after its current iteration and writes the model it reached.
	void testStopsFromAnotherThread() throws Exception {
		Path dir = scratch();
		Path model = dir.resolve("stopped.mdl");
		Path log = dir.resolve("train.log");
		ExecutorService pool = Executors.newSingleThreadExecutor();
		try (Training training = new Training()) {
			Future<?> done = pool.submit(() -> {
				training.train(data, model, "-p", patterns.toString(), "-i", "200", "-w", "0",
				               "-e", "0", "--log", log.toString());
				return null;
			});
			long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(120);
			while (!Files.exists(log) || Files.readAllLines(log).isEmpty()) {
				check(!done.isDone() && System.nanoTime() < deadline, "no iteration ended");
				Thread.sleep(5);
			}
			training.stop();
			done.get(300, TimeUnit.SECONDS);
		} finally {
			pool.shutdown();
		}
		List<String> lines = Files.readAllLines(log);
		check(lines.size() >= 2 && lines.size() < 201, lines.size() + " log lines");
		check(lines.get(lines.size() - 1).startsWith("{\"stopped\": \"interrupted by the user\""),
		      lines.get(lines.size() - 1));
		check(Files.readString(model, StandardCharsets.ISO_8859_1).startsWith("#mdl#"), "model");
	}

	// Stopped before its first iteration has ended, nothing is written; the model file there
	// stays as it was, and the Training stays stopped.
	void testStoppedBeforeTheFirstIteration() throws Exception {
		Path model = scratch().resolve("kept.mdl");
		Files.writeString(model, "kept\n");
		try (Training training = new Training()) {
			training.stop();
			for (int i = 0; i < 2; i++) {
				TarvikException e = throwsExactly(TarvikException.class,
				    () -> training.train(data, model, "-p", patterns.toString()));
				eq(STOPPED_EARLY, e.getMessage());
			}
		}
		eq("kept\n", Files.readString(model));
	}

	void testFailures() throws Exception {
		Path dir = scratch();
		Path missing = dir.resolve("missing.txt");
		try (Training training = new Training()) {
			TarvikException e = throwsExactly(TarvikException.class,
			    () -> training.train(missing, dir.resolve("m.mdl")));
			eq("cannot open input data file\n\t<No such file or directory>\n  at " + missing,
			   e.getMessage());
			e = throwsExactly(TarvikException.class,
			    () -> training.train(data, dir.resolve("m.mdl"), "-a", "newton"));
			eq("unknown algorithm 'newton'", e.getMessage());
			check(!Files.exists(dir.resolve("m.mdl")), "no model written");
		}
		Training closed = new Training();
		closed.close();
		throwsExactly(IllegalStateException.class, closed::stop);
		throwsExactly(IllegalStateException.class,
		              () -> closed.train(data, dir.resolve("m.mdl")));
	}
}
