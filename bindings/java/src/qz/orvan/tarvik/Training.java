package qz.orvan.tarvik;

import java.nio.file.Path;

/**
 * Trains a model as {@code tarvik train} does, and lets another thread stop it early:
 *
 * <pre>
 * try (Training training = new Training()) {
 *     // elsewhere, when the model is good enough: training.stop();
 *     training.train(Path.of("train.txt"), Path.of("chunker.mdl"), "-p", "chunking.pat");
 * }
 * </pre>
 *
 * <p>A stopped training ends after its current iteration and writes the model reached so far;
 * stopped before its first iteration has ended, it writes nothing and throws. A Training serves
 * one training: once stopped it stays so, and a later {@link #train} call stops at once.
 * Progress lines go to the standard error stream, as the command writes them.
 */
public final class Training implements AutoCloseable {
	static {
		// The library, loaded by TarvikJNI, also provides this class's methods.
		try {
			Class.forName("qz.orvan.tarvik.TarvikJNI", true, Training.class.getClassLoader());
		} catch (ClassNotFoundException e) {
			throw new ExceptionInInitializerError(e);
		}
	}

	private final NativeHandle handle;

	/** A training not stopped. */
	public Training() {
		handle = new NativeHandle(newRun(), true, Training::freeRun, "Training");
		handle.register(this);
	}

	/**
	 * Trains on the data file {@code data} and writes the model file {@code model}, which is
	 * replaced only when training succeeds. {@code options} are the command's train switches
	 * ({@code "-p", "chunking.pat", "-i", "50"}; no file names).
	 *
	 * @throws TarvikException when training fails, with the command's message
	 */
	public void train(Path data, Path model, String... options) {
		byte[][] opts = new byte[options.length][];
		for (int i = 0; i < options.length; i++)
			opts[i] = options[i].getBytes();
		long run = handle.enter();
		try {
			train(run, data.toString().getBytes(), model.toString().getBytes(), opts);
		} finally {
			handle.leave();
		}
	}

	/** Asks the training to stop after its current iteration; safe from any thread. */
	public void stop() {
		long run = handle.enter();
		try {
			stopRun(run);
		} finally {
			handle.leave();
		}
	}

	/** Releases the native half, once a training in progress has returned. */
	@Override
	public void close() {
		handle.close();
	}

	private static native long newRun();

	private static native void freeRun(long run);

	private static native void stopRun(long run);

	private static native void train(long run, byte[] data, byte[] model, byte[][] options);
}
