package qz.orvan.tarvik;

/** The documented native surface as a host writes it without the toolkit's jar. */
public final class TarvikJNI {
	private TarvikJNI() {}

	static {
		System.loadLibrary("tarvik_swig");
		swig_module_init();
	}

	public static native void delete_TarvikIO(long io);

	public static native String TarvikIO_readlineSwigExplicitTarvikIO(long io, TarvikIO peer);

	public static native void TarvikIO_appendSwigExplicitTarvikIO(long io, TarvikIO peer,
	                                                              String text);

	public static native long new_TarvikIO();

	public static native void TarvikIO_director_connect(TarvikIO peer, long io, boolean memOwn,
	                                                    boolean weakGlobal);

	public static native long new_TarvikModel(long io, TarvikIO peer);

	public static native void delete_TarvikModel(long model);

	public static native void TarvikModel_label(long model, Object modelPeer, long io,
	                                            TarvikIO ioPeer);

	private static native void swig_module_init();

	static String SwigDirector_TarvikIO_readline(TarvikIO self) {
		return self.readline();
	}

	static void SwigDirector_TarvikIO_append(TarvikIO self, String text) {
		self.append(text);
	}
}
