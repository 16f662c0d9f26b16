package qz.orvan.tarvik;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.Arrays;
import java.util.Comparator;
import java.util.Objects;

/**
 * Runs every static or instance method named test* of the classes named on the command line;
 * exit status 1 when any fails. A fresh instance serves each method.
 */
public final class TestRunner {
	private TestRunner() {}

	public static void main(String[] args) throws Exception {
		int run = 0;
		int failed = 0;
		for (String name : args) {
			Class<?> cls = Class.forName("qz.orvan.tarvik." + name);
			Method[] methods = cls.getDeclaredMethods();
			Arrays.sort(methods, Comparator.comparing(Method::getName));
			for (Method m : methods) {
				if (!m.getName().startsWith("test") || m.getParameterCount() != 0)
					continue;
				run++;
				m.setAccessible(true);
				try {
					Object self =
					    Modifier.isStatic(m.getModifiers())
					        ? null
					        : cls.getDeclaredConstructor().newInstance();
					m.invoke(self);
					System.out.println("ok   " + name + "." + m.getName());
				} catch (InvocationTargetException e) {
					failed++;
					System.out.println("FAIL " + name + "." + m.getName());
					e.getCause().printStackTrace(System.out);
				}
			}
		}
		System.out.println(run + " tests, " + failed + " failed");
		System.exit(failed == 0 && run > 0 ? 0 : 1);
	}

	// Checks, each ending the test with an AssertionError.

	static void eq(Object expected, Object actual) {
		eq(expected, actual, "");
	}

	static void eq(Object expected, Object actual, String what) {
		if (!Objects.equals(expected, actual))
			throw new AssertionError(what + "\n expected: " + show(expected) +
			                         "\n   actual: " + show(actual));
	}

	static void check(boolean cond, String what) {
		if (!cond)
			throw new AssertionError(what);
	}

	interface Body {
		void run() throws Exception;
	}

	/** Runs body and returns what it threw, which must be exactly of the given class. */
	static <T extends Throwable> T throwsExactly(Class<T> cls, Body body) {
		try {
			body.run();
		} catch (Throwable t) {
			if (t.getClass() != cls) {
				AssertionError e =
				    new AssertionError("expected " + cls.getName() + ", got " + t);
				e.initCause(t);
				throw e;
			}
			return cls.cast(t);
		}
		throw new AssertionError("expected " + cls.getName() + ", nothing was thrown");
	}

	/** Throws any throwable from a method that declares none. */
	@SuppressWarnings("unchecked")
	static <T extends Throwable> void sneaky(Throwable t) throws T {
		T cast = (T)t;
		throw cast;
	}

	private static String show(Object o) {
		if (!(o instanceof String))
			return String.valueOf(o);
		StringBuilder b = new StringBuilder("\"");
		for (char c : ((String)o).toCharArray()) {
			if (c == '\n')
				b.append("\\n");
			else if (c == '\t')
				b.append("\\t");
			else if (c < 0x20 || c > 0x7e)
				b.append(String.format("\\u%04x", (int)c));
			else
				b.append(c);
		}
		return b.append('"').toString();
	}
}
