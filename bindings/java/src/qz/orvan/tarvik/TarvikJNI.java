package qz.orvan.tarvik;

import java.io.File;

/**
 * The native methods of libtarvik_swig, and the two static methods its directors call to reach
 * a Java {@link TarvikIO}.
 *
 * <p>The library is loaded from the system property {@code tarvik.library.path} when it is set
 * (the library file itself, or the directory holding it), otherwise from
 * {@code java.library.path}.
 */
public final class TarvikJNI {
	private TarvikJNI() {}

	static {
		String path = System.getProperty("tarvik.library.path");
		if (path != null && !path.isEmpty()) {
			File file = new File(path);
			if (file.isDirectory())
				file = new File(file, System.mapLibraryName("tarvik_swig"));
			System.load(file.getAbsolutePath());
		} else {
			System.loadLibrary("tarvik_swig");
		}
		swig_module_init();
	}

	public static native void delete_TarvikIO(long io);

	public static native String TarvikIO_readline(long io, TarvikIO peer);

	public static native String TarvikIO_readlineSwigExplicitTarvikIO(long io, TarvikIO peer);

	public static native void TarvikIO_append(long io, TarvikIO peer, String text);

	public static native void TarvikIO_appendSwigExplicitTarvikIO(long io, TarvikIO peer,
	                                                              String text);

	public static native long new_TarvikIO();

	public static native void TarvikIO_director_connect(TarvikIO peer, long io, boolean memOwn,
	                                                    boolean weakGlobal);

	public static native void TarvikIO_change_ownership(TarvikIO peer, long io, boolean take);

	public static native String tarvik_gets_cb(long io);

	public static native int tarvik_print_cb(long io, String text);

	public static native long new_TarvikModel(long io, TarvikIO peer);

	/** A model read from the file at path (its bytes, as the system names it); an image is mapped. */
	public static native long new_TarvikModelFile(byte[] path);

	public static native void delete_TarvikModel(long model);

	public static native void TarvikModel_label(long model, TarvikModel modelPeer, long io,
	                                            TarvikIO ioPeer);

	private static native void swig_module_init();

	// Upcalls from the native director: it passes the peer it is bound to.
	static String SwigDirector_TarvikIO_readline(TarvikIO self) {
		return self.readline();
	}

	static void SwigDirector_TarvikIO_append(TarvikIO self, String text) {
		self.append(text);
	}
}
