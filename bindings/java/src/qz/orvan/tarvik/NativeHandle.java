package qz.orvan.tarvik;

import java.lang.ref.Cleaner;
import java.util.function.LongConsumer;

/**
 * The address of a native object and whether Java owns it. It is also the cleaning action of
 * its Java owner, so that an object dropped without close() still releases its native half.
 */
final class NativeHandle implements Runnable {
	private static final Cleaner CLEANER = Cleaner.create();

	private final LongConsumer release;
	private final String what;
	private volatile long ptr;
	private volatile boolean owned;
	private volatile boolean closing;
	private int busy;
	private Cleaner.Cleanable cleanable;

	NativeHandle(long ptr, boolean owned, LongConsumer release, String what) {
		this.ptr = ptr;
		this.owned = owned;
		this.release = release;
		this.what = what;
	}

	void register(Object owner) {
		cleanable = CLEANER.register(owner, this);
	}

	/** The address, or IllegalStateException once the object is gone. */
	long get() {
		long p = ptr;
		if (p == 0 || closing)
			throw new IllegalStateException(what + " is closed");
		return p;
	}

	/**
	 * The address, kept valid until the matching {@link #leave()}: a close() meanwhile (from
	 * an upcall of the very call that uses it, or from another thread) waits for the last
	 * leave() instead of freeing the object under the native code.
	 */
	synchronized long enter() {
		long p = get();
		busy++;
		return p;
	}

	void leave() {
		boolean release;
		synchronized (this) {
			busy--;
			release = busy == 0 && closing;
		}
		if (release)
			cleanable.clean();
	}

	long raw() {
		return ptr;
	}

	boolean owned() {
		return owned;
	}

	void setOwned(boolean owned) {
		this.owned = owned;
	}

	/** Forgets the address without releasing it: the native side released it. */
	void forget() {
		ptr = 0;
		owned = false;
	}

	/**
	 * Releases the native object if Java owns it, once no call uses it; later calls do
	 * nothing.
	 */
	void close() {
		synchronized (this) {
			if (busy > 0) {
				closing = true;
				return;
			}
		}
		cleanable.clean();
	}

	@Override
	public void run() {
		long p;
		boolean own;
		synchronized (this) {
			p = ptr;
			own = owned;
			ptr = 0;
			owned = false;
		}
		if (p != 0 && own)
			release.accept(p);
	}
}
