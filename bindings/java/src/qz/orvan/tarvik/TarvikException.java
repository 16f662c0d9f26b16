package qz.orvan.tarvik;

/**
 * An error of the native toolkit: a malformed model or input line, exhausted memory, a file
 * that cannot be read. The message is what the command line prints after "error: ", with any
 * further lines it prints (the system's reason, the place in the input).
 *
 * <p>The toolkit never ends the JVM: the call that failed throws this exception, releases what
 * it had taken, and every other object stays usable.
 */
public class TarvikException extends RuntimeException {
	private static final long serialVersionUID = 1L;

	public TarvikException(String message) {
		super(message);
	}
}
