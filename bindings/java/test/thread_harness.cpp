// Starts a JVM and calls a director from native threads that the JVM did not create: each
// upcall attaches such a thread and detaches it again, and leaves attached threads attached.
// Usage: thread_harness CLASSPATH LIBRARY_DIR
#include <jni.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <exception>
#include <string>

#include "tarvik_wrap.h"

namespace {

// jvm is set once, by JNI_CreateJavaVM in main; io is the value ThreadPeer.handle() returns, cast
// to a pointer and passed as the handle to tarvik_gets_cb and tarvik_print_cb.
JavaVM *jvm;
void *io;
// Counts failed checks and described Java exceptions; main exits with 1 when it is not zero.
int failures;

// A mismatch is reported and counted, and the run goes on, so one run shows every failed check.
#define CHECK_EQ(expected, actual)                                                                 \
	do {                                                                                       \
		if ((expected) != (actual)) {                                                      \
			fprintf(stderr, "FAIL line %d: %s != %s\n", __LINE__, #expected, #actual); \
			failures++;                                                                \
		}                                                                                  \
	} while (0)

// Calls into Java from main must be checked before the next JNI call.
bool failed_in_java(JNIEnv *env) {
	if (!env->ExceptionCheck())
		return false;
	// ExceptionDescribe prints the pending exception and clears it, so later JNI calls can still
	// be made.
	env->ExceptionDescribe();
	failures++;
	return true;
}

// Reports whether the calling thread is attached (JNI_OK) or not (JNI_EDETACHED) without attaching
// it.
jint env_state() {
	void *env = nullptr;
	return jvm->GetEnv(&env, JNI_VERSION_1_2);
}

// What one thread saw: its attach state before the read, after it and after the print, the line
// read or the exception's text, and the print's result.
struct Seen {
	bool attach_first = false;
	jint before = 0, after_read = 0, after_print = 0;
	std::string line, error;
	int printed = 0;
};

void *upcalls(void *arg) {
	Seen *seen = static_cast<Seen *>(arg);
	void *env = nullptr;
	// A thread attached here stays attached through both upcalls, so the checks expect JNI_OK at
	// every point.
	if (seen->attach_first)
		jvm->AttachCurrentThread(&env, nullptr);
	seen->before = env_state();
	try {
		char *line = tarvik_gets_cb(io);
		seen->line = line ? line : "(null)";
		free(line);
	} catch (const std::exception &e) {
		seen->error = e.what();
	}
	seen->after_read = env_state();
	// "piece=42" is 8 characters, the count the detached run expects back.
	seen->printed = tarvik_print_cb(io, "%s=%d", "piece", 42);
	seen->after_print = env_state();
	if (seen->attach_first)
		jvm->DetachCurrentThread();
	return nullptr;
}

Seen run_thread(bool attach_first) {
	Seen seen;
	seen.attach_first = attach_first;
	pthread_t thread;
	pthread_create(&thread, nullptr, upcalls, &seen);
	// Joining at once runs the threads one after another, so they read line1, line2 and so on in
	// order.
	pthread_join(thread, nullptr);
	return seen;
}

} // namespace

int main(int argc, char **argv) {
	if (argc != 3) {
		fprintf(stderr, "usage: thread_harness CLASSPATH LIBRARY_DIR\n");
		return 2;
	}
	std::string cp = std::string("-Djava.class.path=") + argv[1];
	std::string lib = std::string("-Djava.library.path=") + argv[2];
	JavaVMOption options[3] = {{const_cast<char *>(cp.c_str()), nullptr},
	                           {const_cast<char *>(lib.c_str()), nullptr},
	                           {const_cast<char *>("-Xcheck:jni"), nullptr}};
	JavaVMInitArgs args = {JNI_VERSION_1_8, 3, options, JNI_FALSE};
	JNIEnv *env = nullptr;
	if (JNI_CreateJavaVM(&jvm, reinterpret_cast<void **>(&env), &args) != JNI_OK) {
		fprintf(stderr, "cannot create the JVM\n");
		return 1;
	}
	jclass cls = env->FindClass("qz/orvan/tarvik/ThreadPeer");
	if (cls == nullptr) {
		env->ExceptionDescribe();
		return 1;
	}
	jobject peer = env->NewObject(cls, env->GetMethodID(cls, "<init>", "()V"));
	if (env->ExceptionCheck()) {
		env->ExceptionDescribe();
		return 1;
	}
	io = reinterpret_cast<void *>(
	    env->CallLongMethod(peer, env->GetMethodID(cls, "handle", "()J")));
	if (failed_in_java(env))
		return 1;

	Seen detached = run_thread(false);
	CHECK_EQ(JNI_EDETACHED, detached.before);
	CHECK_EQ(std::string("line1"), detached.line);
	CHECK_EQ(JNI_EDETACHED, detached.after_read);
	CHECK_EQ(8, detached.printed);
	CHECK_EQ(JNI_EDETACHED, detached.after_print);

	Seen attached = run_thread(true);
	CHECK_EQ(JNI_OK, attached.before);
	CHECK_EQ(std::string("line2"), attached.line);
	CHECK_EQ(JNI_OK, attached.after_read);
	CHECK_EQ(JNI_OK, attached.after_print);

	// After failNext the next read is expected to fail with "from a native thread".
	env->CallVoidMethod(peer, env->GetMethodID(cls, "failNext", "()V"));
	// Its result is unused; any Java exception is counted and cleared so the JNI calls after it
	// can proceed.
	failed_in_java(env);
	Seen failing = run_thread(false);
	CHECK_EQ(std::string("from a native thread"), failing.error);
	CHECK_EQ(JNI_EDETACHED, failing.after_read);
	CHECK_EQ(JNI_EDETACHED, failing.after_print);

	// The JVM's own thread stays attached too.
	char *line = tarvik_gets_cb(io);
	// The failed read took no line, so the next read gets line3.
	CHECK_EQ(std::string("line3"), std::string(line ? line : "(null)"));
	free(line);
	CHECK_EQ(JNI_OK, env_state());

	jstring pieces = static_cast<jstring>(
	    env->CallObjectMethod(peer, env->GetMethodID(cls, "pieces", "()Ljava/lang/String;")));
	if (failed_in_java(env))
		return 1;
	const char *chars = env->GetStringUTFChars(pieces, nullptr);
	// One piece from each of the three threads, the failing one included, joined by '|'.
	CHECK_EQ(std::string("piece=42|piece=42|piece=42"), std::string(chars));
	env->ReleaseStringUTFChars(pieces, chars);

	env->CallVoidMethod(peer, env->GetMethodID(cls, "close", "()V"));
	failed_in_java(env);
	printf("%s\n", failures ? "thread harness failed" : "thread harness passed");
	return failures ? 1 : 0;
}
