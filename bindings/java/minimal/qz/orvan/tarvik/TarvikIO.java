package qz.orvan.tarvik;

/** A director peer holding its native address, nothing else. */
public class TarvikIO {
	public final long cPtr;

	public TarvikIO() {
		cPtr = TarvikJNI.new_TarvikIO();
		TarvikJNI.TarvikIO_director_connect(this, cPtr, true, false);
	}

	public String readline() {
		return TarvikJNI.TarvikIO_readlineSwigExplicitTarvikIO(cPtr, this);
	}

	public void append(String text) {
		TarvikJNI.TarvikIO_appendSwigExplicitTarvikIO(cPtr, this, text);
	}

	public void delete() {
		TarvikJNI.delete_TarvikIO(cPtr);
	}
}
