package qz.orvan.tarvik;

/**
 * A model read line by line from a {@link TarvikIO} when constructed, labelling the lines of
 * other TarvikIO objects. A model is not for concurrent use.
 */
public class TarvikModel implements AutoCloseable {
	private final NativeHandle handle;

	/** Reads the whole model file through io's readline. */
	public TarvikModel(TarvikIO io) {
		long p = TarvikJNI.new_TarvikModel(io.cPtr(), io);
		handle = new NativeHandle(p, true, TarvikJNI::delete_TarvikModel, "TarvikModel");
		handle.register(this);
	}

	/** The native address, for TarvikJNI calls. */
	long cPtr() {
		return handle.get();
	}

	/**
	 * Labels every sequence that io's readline delivers: each input line reaches io's append
	 * as the line and a tab, the label, and "\n"; a lone "\n" closes each sequence.
	 */
	public void label(TarvikIO io) {
		TarvikJNI.TarvikModel_label(handle.get(), this, io.cPtr(), io);
	}

	/** Releases the native model. Later calls do nothing. */
	public synchronized void delete() {
		handle.close();
	}

	@Override
	public void close() {
		delete();
	}
}
