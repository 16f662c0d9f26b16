package qz.orvan.tarvik;

/**
 * A model read line by line from a {@link TarvikIO} when constructed, labelling the lines of
 * other TarvikIO objects. A model is not for concurrent use.
 *
 * <p>Malformed input throws a {@link TarvikException} and never ends the JVM.
 */
public class TarvikModel implements AutoCloseable {
	private final NativeHandle handle;

	/**
	 * Reads the whole model file through io's readline.
	 *
	 * @throws TarvikException when the lines are not a valid model
	 */
	public TarvikModel(TarvikIO io) {
		long p;
		long source = io.nativeHandle().enter();
		try {
			p = TarvikJNI.new_TarvikModel(source, io);
		} finally {
			io.nativeHandle().leave();
		}
		handle = new NativeHandle(p, true, TarvikJNI::delete_TarvikModel, "TarvikModel");
		handle.register(this);
	}

	private TarvikModel(long p) {
		handle = new NativeHandle(p, true, TarvikJNI::delete_TarvikModel, "TarvikModel");
		handle.register(this);
	}

	/**
	 * Reads the model file at path natively, as the command does: a model image is mapped,
	 * not read.
	 *
	 * @throws TarvikException when the file cannot be read or is not a valid model
	 */
	static TarvikModel fromFile(java.nio.file.Path path) {
		return new TarvikModel(TarvikJNI.new_TarvikModelFile(path.toString().getBytes()));
	}

	/** The native address, for TarvikJNI calls. */
	long cPtr() {
		return handle.get();
	}

	/**
	 * Labels every sequence that io's readline delivers: each input line reaches io's append
	 * as the line and a tab, the label, and "\n"; a lone "\n" closes each sequence.
	 *
	 * @throws TarvikException when a line cannot be labelled; the model stays usable
	 */
	public void label(TarvikIO io) {
		long model = handle.enter();
		try {
			long source = io.nativeHandle().enter();
			try {
				TarvikJNI.TarvikModel_label(model, this, source, io);
			} finally {
				io.nativeHandle().leave();
			}
		} finally {
			handle.leave();
		}
	}

	/** Releases the native model (after a label call in progress). Later calls do nothing. */
	public synchronized void delete() {
		handle.close();
	}

	@Override
	public void close() {
		delete();
	}
}
