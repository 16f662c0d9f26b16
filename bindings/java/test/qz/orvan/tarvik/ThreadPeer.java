package qz.orvan.tarvik;

import java.util.ArrayList;
import java.util.List;

/** The peer that thread_harness drives from native threads. */
final class ThreadPeer extends TarvikIO {
	private final List<String> pieces = new ArrayList<>();
	private int lines;
	private boolean failNext;

	@Override
	public synchronized String readline() {
		if (failNext) {
			failNext = false;
			throw new IllegalStateException("from a native thread");
		}
		return "line" + ++lines;
	}

	@Override
	public synchronized void append(String text) {
		pieces.add(text);
	}

	synchronized void failNext() {
		failNext = true;
	}

	synchronized String pieces() {
		return String.join("|", pieces);
	}

	long handle() {
		return cPtr();
	}
}
