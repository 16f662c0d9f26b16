package qz.orvan.tarvik;

import static qz.orvan.tarvik.Fixtures.pieces;
import static qz.orvan.tarvik.Fixtures.repeat;
import static qz.orvan.tarvik.TestRunner.check;
import static qz.orvan.tarvik.TestRunner.eq;
import static qz.orvan.tarvik.TestRunner.throwsExactly;

import java.io.InputStream;
import java.lang.invoke.MethodHandles;
import java.lang.ref.WeakReference;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** TarvikIO, TarvikModel and the native methods, on the real library. */
public class BindingTest {
	// A peer with no native object of its own, for tests that drive the handles by hand.
	static class Detached extends TarvikIO {
		final List<String> pieces = new ArrayList<>();

		Detached() {
			super(0, false);
		}

		@Override
		public String readline() {
			return "from peer";
		}

		@Override
		public void append(String text) {
			pieces.add(text);
		}
	}

	static class Boom extends RuntimeException {
		Boom(String msg) {
			super(msg);
		}
	}

	// No constructor from a message: the native side cannot rebuild it.
	static class Silent extends RuntimeException {
		Silent() {}

		@Override
		public String getMessage() {
			return "silent failure";
		}
	}

	/** Throws the given exception at the n-th readline or at the n-th append (1-based). */
	static class Failing extends Fixtures.Lines {
		final Throwable failure;
		final int atRead;
		final int atAppend;

		Failing(List<String> lines, Throwable failure, int atRead, int atAppend) {
			super(lines);
			this.failure = failure;
			this.atRead = atRead;
			this.atAppend = atAppend;
		}

		@Override
		public String readline() {
			if (reads + 1 == atRead)
				TestRunner.<RuntimeException>sneaky(failure);
			return super.readline();
		}

		@Override
		public void append(String text) {
			if (pieces.size() + 1 == atAppend)
				TestRunner.<RuntimeException>sneaky(failure);
			super.append(text);
		}
	}

	void testLabelWritesPiecesPerToken() {
		try (TarvikModel model = Fixtures.model();
		     Fixtures.Lines io = new Fixtures.Lines("", "cat", "  runs  x y ", "", "",
		                                            "cat", "runs", "cat")) {
			model.label(io);
			eq(pieces(new String[] {"cat", "N", "  runs  x y ", "V"},
			          new String[] {"cat", "N", "runs", "V", "cat", "N"}),
			   io.pieces);
		}
	}

	void testModelIsReadThroughReadlineToTheLastWeight() {
		try (Fixtures.Lines io = new Fixtures.Lines(Fixtures.MODEL)) {
			new TarvikModel(io).close();
			eq(Fixtures.MODEL.size(), io.reads);
			eq(List.of(), io.pieces);
		}
	}

	void testEmptySourceLabelsNothing() {
		try (TarvikModel model = Fixtures.model();
		     Fixtures.Lines io = new Fixtures.Lines()) {
			model.label(io);
			eq(1, io.reads);
			eq(List.of(), io.pieces);
		}
	}

	void testTwoLabelCallsAreIndependent() {
		try (TarvikModel model = Fixtures.model();
		     Fixtures.Lines first = new Fixtures.Lines("cat", "runs");
		     Fixtures.Lines second = new Fixtures.Lines("runs")) {
			model.label(first);
			model.label(second);
			eq(pieces(new String[] {"cat", "N", "runs", "V"}), first.pieces);
			eq(pieces(new String[] {"runs", "V"}), second.pieces);
			model.label(first);
			eq(7, first.pieces.size(), "an exhausted source adds nothing");
		}
	}

	void testCharactersCrossAsLatin1() {
		try (TarvikModel model = Fixtures.model();
		     Fixtures.Lines io =
		         new Fixtures.Lines("caf\u00e9", "caf\u0100", "caf\u20ac")) {
			model.label(io);
			// U+0100 and U+20AC reach the toolkit as '?', which makes "caf?" (V).
			eq(pieces(new String[] {"caf\u00e9", "X", "caf?", "V", "caf?", "V"}),
			   io.pieces);
		}
	}

	void testLongPiecesAroundTheFixedBuffer() {
		// The echoed piece is the line and a tab: 511, 512, 513 and 5000 characters.
		for (int len : new int[] {511, 512, 513, 5000}) {
			String line = "caf\u00e9" + repeat(' ', len - 5);
			try (TarvikModel model = Fixtures.model();
			     Fixtures.Lines io = new Fixtures.Lines(line)) {
				model.label(io);
				eq(pieces(new String[] {line, "X"}), io.pieces, "piece of " + len);
				eq(len, io.pieces.get(0).length());
			}
		}
	}

	void testNativeMethodsCallThePeer() {
		try (Fixtures.Lines io = new Fixtures.Lines("one", "two", "caf\u00e9")) {
			long p = io.cPtr();
			eq("one", TarvikJNI.TarvikIO_readline(p, io));
			eq("two", TarvikJNI.tarvik_gets_cb(p));
			eq("caf\u00e9", TarvikJNI.tarvik_gets_cb(p));
			eq(null, TarvikJNI.tarvik_gets_cb(p));
			TarvikJNI.TarvikIO_append(p, io, "piece");
			TarvikJNI.TarvikIO_append(p, io, null);
			TarvikJNI.TarvikIO_appendSwigExplicitTarvikIO(p, io, "dropped");
			eq(4, TarvikJNI.tarvik_print_cb(p, "a\tb\n"));
			eq(Fixtures.MODEL.get(0).length(),
			   TarvikJNI.tarvik_print_cb(p, Fixtures.MODEL.get(0)));
			eq(Fixtures.MODEL.get(0), io.pieces.get(3));
			eq(Arrays.asList("piece", null, "a\tb\n"), io.pieces.subList(0, 3));
		}
	}

	void testPrintCallbackTakesTextVerbatim() {
		try (Fixtures.Lines io = new Fixtures.Lines()) {
			String text = "%s%s%n%d %x %%";
			eq(text.length(), TarvikJNI.tarvik_print_cb(io.cPtr(), text));
			eq(List.of(text), io.pieces);
			eq(0, TarvikJNI.tarvik_print_cb(io.cPtr(), ""));
			eq(List.of(text, ""), io.pieces);
			eq(0, TarvikJNI.tarvik_print_cb(io.cPtr(), null));
			eq(List.of(text, ""), io.pieces, "a null text writes nothing");
		}
	}

	void testZeroHandles() {
		TarvikJNI.delete_TarvikIO(0);
		TarvikJNI.delete_TarvikModel(0);
		Detached peer = new Detached();
		TarvikJNI.TarvikIO_director_connect(peer, 0, true, true);
		TarvikJNI.TarvikIO_change_ownership(peer, 0, true);
		TarvikJNI.TarvikIO_change_ownership(peer, 0, false);
		String msg = "null TarvikIO";
		eq(msg, throwsExactly(NullPointerException.class,
		                      () -> TarvikJNI.TarvikIO_readline(0, null))
		            .getMessage());
		eq(msg, throwsExactly(NullPointerException.class,
		                      () -> TarvikJNI.tarvik_print_cb(0, "x"))
		            .getMessage());
		eq(msg, throwsExactly(NullPointerException.class,
		                      () -> TarvikJNI.new_TarvikModel(0, null))
		            .getMessage());
		try (TarvikModel model = Fixtures.model()) {
			eq(msg, throwsExactly(
			            NullPointerException.class,
			            () -> TarvikJNI.TarvikModel_label(model.cPtr(), model, 0, null))
			            .getMessage());
		}
		eq("null TarvikModel",
		   throwsExactly(NullPointerException.class,
		                 () -> TarvikJNI.TarvikModel_label(0, null, 0, null))
		       .getMessage());
	}

	void testSecondConnectChangesNothing() {
		try (Fixtures.Lines io = new Fixtures.Lines("mine")) {
			Detached other = new Detached();
			TarvikJNI.TarvikIO_director_connect(other, io.cPtr(), true, false);
			TarvikJNI.TarvikIO_director_connect(new TarvikIO(), io.cPtr(), true, true);
			eq("mine", TarvikJNI.TarvikIO_readline(io.cPtr(), io));
			TarvikJNI.TarvikIO_append(io.cPtr(), io, "x");
			eq(List.of("x"), io.pieces);
			eq(List.of(), other.pieces);
		}
	}

	void testDeleteDisconnectsThePeer() {
		class Watched extends Fixtures.Lines {
			int disconnects;

			@Override
			protected void swigDirectorDisconnect() {
				disconnects++;
				super.swigDirectorDisconnect();
			}
		}
		Watched io = new Watched();
		io.delete();
		eq(1, io.disconnects);
		io.close();
		eq(1, io.disconnects, "a second close does nothing");
		eq("TarvikIO is closed",
		   throwsExactly(IllegalStateException.class, () -> new TarvikModel(io))
		       .getMessage());
		TarvikModel model = Fixtures.model();
		model.close();
		eq("TarvikModel is closed",
		   throwsExactly(IllegalStateException.class, () -> model.label(new TarvikIO()))
		       .getMessage());
	}

	// Closing from an upcall of the call that uses the object waits for that call to end.
	void testCloseDuringACallTakesEffectAfterIt() {
		TarvikModel model = Fixtures.model();
		Fixtures.Lines io = new Fixtures.Lines("cat", "runs", "", "cat") {
			@Override
			public String readline() {
				if (reads == 1) {
					model.close();
					close();
				}
				return super.readline();
			}
		};
		model.label(io);
		eq(pieces(new String[] {"cat", "N", "runs", "V"}, new String[] {"cat", "N"}),
		   io.pieces);
		eq("TarvikModel is closed",
		   throwsExactly(IllegalStateException.class, () -> model.label(new TarvikIO()))
		       .getMessage());
		eq("TarvikIO is closed",
		   throwsExactly(IllegalStateException.class, io::cPtr).getMessage());
	}

	// The peer is held weakly unless ownership moves to the native side.
	void testOwnershipDecidesWhetherThePeerSurvives() {
		long p = TarvikJNI.new_TarvikIO();
		try {
			WeakReference<Detached> ref = connectWeak(p);
			TarvikJNI.TarvikIO_change_ownership(ref.get(), p, false);
			collect(ref, 5);
			check(ref.get() != null, "a strongly held peer is not collected");
			eq("from peer", TarvikJNI.TarvikIO_readline(p, null));

			TarvikJNI.TarvikIO_change_ownership(ref.get(), p, true);
			collect(ref, 200);
			check(ref.get() == null, "a weakly held peer is collected");
			eq("null upcall object in TarvikIO::readline ",
			   throwsExactly(NullPointerException.class,
			                 () -> TarvikJNI.TarvikIO_readline(p, null))
			       .getMessage());
			eq("null upcall object in TarvikIO::append ",
			   throwsExactly(NullPointerException.class,
			                 () -> TarvikJNI.TarvikIO_append(p, null, "x"))
			       .getMessage());
			// A collected peer is end of input for the toolkit, the NPE pending
			// meanwhile.
			try (TarvikModel model = Fixtures.model()) {
				throwsExactly(NullPointerException.class,
				              ()
				                  -> TarvikJNI.TarvikModel_label(model.cPtr(),
				                                                 model, p, null));
			}
		} finally {
			TarvikJNI.delete_TarvikIO(p);
		}
	}

	private static WeakReference<Detached> connectWeak(long p) {
		Detached peer = new Detached();
		TarvikJNI.TarvikIO_director_connect(peer, p, true, true);
		return new WeakReference<>(peer);
	}

	private static void collect(WeakReference<?> ref, int rounds) {
		for (int i = 0; i < rounds && ref.get() != null; i++) {
			System.gc();
			try {
				Thread.sleep(5);
			} catch (InterruptedException e) {
				Thread.currentThread().interrupt();
			}
		}
	}

	void testExceptionWhileLoadingReachesTheCaller() {
		Boom boom = new Boom("model source failed");
		Failing io = new Failing(Fixtures.MODEL, boom, 7, 0);
		Boom got = throwsExactly(Boom.class, () -> new TarvikModel(io));
		eq("model source failed", got.getMessage());
		eq(6, io.reads);
		io.close();
		// Whatever line fails, what was built so far is released and nothing else changes.
		for (int at = 1; at <= Fixtures.MODEL.size(); at++) {
			try (Failing source = new Failing(Fixtures.MODEL, boom, at, 0)) {
				throwsExactly(Boom.class, () -> new TarvikModel(source));
				eq(at - 1, source.reads);
			}
		}
		try (TarvikModel model = Fixtures.model();
		     Fixtures.Lines data = new Fixtures.Lines("cat")) {
			model.label(data);
			eq(pieces(new String[] {"cat", "N"}), data.pieces);
		}
	}

	void testExceptionsWhileLabellingReachTheCaller() throws Exception {
		byte[] bytes;
		try (InputStream in = BindingTest.class.getResourceAsStream("HiddenBoom.class")) {
			bytes = in.readAllBytes();
		}
		Class<?> hidden =
		    MethodHandles.lookup().defineHiddenClass(bytes, true).lookupClass();
		RuntimeException hiddenBoom =
		    (RuntimeException)hidden.getDeclaredConstructor(String.class)
		        .newInstance("hidden");

		Object[][] cases = {
		    // thrown, at read, at append, class seen by the caller, message seen
		    {new Boom("data failed"), 3, 0, Boom.class, "data failed"},
		    {new IllegalArgumentException("bad"), 0, 4, IllegalArgumentException.class,
		     "bad"},
		    {new Silent(), 2, 0, RuntimeException.class, "silent failure"},
		    {hiddenBoom, 0, 1, RuntimeException.class, "hidden"},
		    {new Boom(null), 1, 0, Boom.class,
		     "Could not get exception message in JavaExceptionMessage"},
		    {new OutOfMemoryError("pretend"), 0, 2, OutOfMemoryError.class, "pretend"},
		};
		try (TarvikModel model = Fixtures.model()) {
			for (Object[] c : cases) {
				try (Failing io = new Failing(List.of("cat", "runs", "", "cat"),
				                              (Throwable)c[0], (Integer)c[1],
				                              (Integer)c[2])) {
					@SuppressWarnings("unchecked")
					Class<? extends Throwable> cls =
					    (Class<? extends Throwable>)c[3];
					Throwable got = throwsExactly(cls, () -> model.label(io));
					eq(c[4], got.getMessage(),
					   "message for " + c[0].getClass());
					check(got != c[0], "a new exception is raised");
				}
			}
			// The model is still whole.
			try (Fixtures.Lines io = new Fixtures.Lines("runs", "cat")) {
				model.label(io);
				eq(pieces(new String[] {"runs", "V", "cat", "N"}), io.pieces);
			}
		}
	}

	void testPiecesBeforeAFailureAreDelivered() {
		try (TarvikModel model = Fixtures.model();
		     Failing io =
		         new Failing(List.of("cat", "", "runs", "x"), new Boom("stop"), 5, 0)) {
			throwsExactly(Boom.class, () -> model.label(io));
			eq(pieces(new String[] {"cat", "N"}), io.pieces);
		}
	}

	// The base class's readline prints on the process's standard output, which a child shows.
	void testBaseReadlinePrintsAndReadsNothing() throws Exception {
		eq("you called me!\npieces=0\n", runChild("base"));
		eq("you called me!\npieces=0\n", runChild("appendOnly"));
		eq("you called me!\nnull\n", runChild("explicit"));
	}

	static String runChild(String mode) throws Exception {
		String java = System.getProperty("java.home") + "/bin/java";
		ProcessBuilder pb = new ProcessBuilder(
		    java, "-Xcheck:jni", "-cp", System.getProperty("java.class.path"),
		    "-Djava.library.path=" + System.getProperty("java.library.path"),
		    "qz.orvan.tarvik.ChildMain", mode);
		pb.redirectError(ProcessBuilder.Redirect.INHERIT);
		Process child = pb.start();
		String out =
		    new String(child.getInputStream().readAllBytes(), StandardCharsets.ISO_8859_1);
		check(child.waitFor(60, TimeUnit.SECONDS), "child ends");
		eq(0, child.exitValue(), "child exit status");
		return out;
	}
}
