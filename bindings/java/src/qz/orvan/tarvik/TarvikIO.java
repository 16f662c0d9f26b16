package qz.orvan.tarvik;

/**
 * A line source and sink for the native toolkit. Subclasses override {@link #readline()} to
 * supply lines (null at end of input) and {@link #append(String)} to receive output pieces.
 *
 * <p>Text crosses to the toolkit one byte per character: characters above U+00FF reach it as
 * '?', and every output byte comes back as the character of the same code (ISO-8859-1).
 */
public class TarvikIO implements AutoCloseable {
	private final NativeHandle handle;

	public TarvikIO() {
		this(TarvikJNI.new_TarvikIO(), true);
		TarvikJNI.TarvikIO_director_connect(this, handle.raw(), true, true);
	}

	/** Wraps an existing native object; the caller connects it when it is a director. */
	TarvikIO(long cPtr, boolean cMemoryOwn) {
		handle = new NativeHandle(cPtr, cMemoryOwn, TarvikJNI::delete_TarvikIO, "TarvikIO");
		handle.register(this);
	}

	/** The native address, for TarvikJNI calls. */
	long cPtr() {
		return handle.get();
	}

	NativeHandle nativeHandle() {
		return handle;
	}

	/** The next line, or null at end of input. The base version reads nothing. */
	public String readline() {
		return TarvikJNI.TarvikIO_readlineSwigExplicitTarvikIO(cPtr(), this);
	}

	/** Receives one piece of output. The base version drops it. */
	public void append(String text) {
		TarvikJNI.TarvikIO_appendSwigExplicitTarvikIO(cPtr(), this, text);
	}

	/**
	 * Releases the native object (when Java owns it), after a model call that uses it has
	 * returned. Later calls do nothing.
	 */
	public synchronized void delete() {
		handle.close();
	}

	@Override
	public void close() {
		delete();
	}

	/** Called by the native side when it destroys the director. */
	protected void swigDirectorDisconnect() {
		handle.forget();
	}

	/** Native code keeps this object alive and Java no longer releases the native half. */
	public void swigReleaseOwnership() {
		handle.setOwned(false);
		TarvikJNI.TarvikIO_change_ownership(this, handle.raw(), false);
	}

	/** Java owns the native half again and releases it with this object. */
	public void swigTakeOwnership() {
		handle.setOwned(true);
		TarvikJNI.TarvikIO_change_ownership(this, handle.raw(), true);
	}
}
