// The Java binding: TarvikIO and TarvikModel, the native methods of qz.orvan.tarvik.TarvikJNI
// and of qz.orvan.tarvik.Training, and the director that forwards TarvikIO's virtual calls to
// a Java peer.
#include "tarvik_wrap.h"

#include <jni.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

char *TarvikIO::readline() {
	fputs("you called me!\n", stdout);
	// Java writes to the same descriptor unbuffered; keep the order the host sees.
	fflush(stdout);
	return nullptr;
}

void TarvikIO::append(const char *) {}

TarvikModel::TarvikModel(TarvikIO *io) : io(io), iol(nullptr), rdr(nullptr), mdl(nullptr) {
	iol = iol_new2(tarvik_gets_cb, io, tarvik_print_cb, io);
	rdr = rdr_new(iol, opt_defaults.maxent);
	mdl = mdl_new(rdr);
	mdl->opt = &opt_defaults;
	// The loader keeps the model whole after every line it takes, so a source that throws
	// midway leaves a model that can be released.
	try {
		mdl_loadtag(mdl);
	} catch (...) {
		mdl_free(mdl);
		throw;
	}
}

TarvikModel::TarvikModel(const char *path) : io(nullptr), iol(nullptr), rdr(nullptr), mdl(nullptr) {
	file_ptr file(fopen(path, "r"));
	if (file == nullptr)
		pfatal("cannot open model file %s", path);
	iol_ptr chan(iol_new(file.get(), nullptr));
	iol_setname(chan.get(), path);
	rdr = rdr_new(chan.get(), opt_defaults.maxent);
	iol = chan.release();
	mdl_ptr model(mdl_new(rdr));
	model->opt = &opt_defaults;
	mdl_loadtag(model.get());
	// The file is read (or mapped, which outlives it): the channel must not point at it.
	iol->in = nullptr;
	mdl = model.release();
}

TarvikModel::~TarvikModel() {
	mdl_free(mdl);
}

void TarvikModel::label(TarvikIO *io) {
	// The channel record goes even when an upcall throws through tag_label.
	iol_ptr chan(iol_new2(tarvik_gets_cb, io, tarvik_print_cb, io));
	tag_label(mdl, chan.get());
}

extern "C" {

char *tarvik_gets_cb(void *in) {
	char *s = static_cast<TarvikIO *>(in)->readline();
	if (s == nullptr)
		return nullptr;
	uint64_t size = xadd(strlen(s), 1);
	char *copy = static_cast<char *>(xmalloc(size));
	memcpy(copy, s, size);
	free(s);
	return copy;
}

int32_t tarvik_print_cb(void *out, const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	int len = vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	if (len < 0)
		return len;
	xstr_ptr text(static_cast<char *>(xmalloc(xadd(len, 1))));
	va_start(ap, fmt);
	vsnprintf(text.get(), (size_t)len + 1, fmt, ap);
	va_end(ap);
	static_cast<TarvikIO *>(out)->append(text.get());
	return len;
}

} // extern "C"

// ---------------------------------------------------------------------------------------------
// Runtime support for the director.

namespace {

enum SWIG_JavaExceptionCodes {
	SWIG_JavaOutOfMemoryError = 1,
	SWIG_JavaIOException,
	SWIG_JavaRuntimeException,
	SWIG_JavaIndexOutOfBoundsException,
	SWIG_JavaArithmeticException,
	SWIG_JavaIllegalArgumentException,
	SWIG_JavaNullPointerException,
	SWIG_JavaDirectorPureVirtual,
	SWIG_JavaUnknownError
};

struct SWIG_JavaExceptions_t {
	SWIG_JavaExceptionCodes code;
	const char *java_exception;
};

const SWIG_JavaExceptions_t java_exceptions[] = {
    {SWIG_JavaOutOfMemoryError, "java/lang/OutOfMemoryError"},
    {SWIG_JavaIOException, "java/io/IOException"},
    {SWIG_JavaRuntimeException, "java/lang/RuntimeException"},
    {SWIG_JavaIndexOutOfBoundsException, "java/lang/IndexOutOfBoundsException"},
    {SWIG_JavaArithmeticException, "java/lang/ArithmeticException"},
    {SWIG_JavaIllegalArgumentException, "java/lang/IllegalArgumentException"},
    {SWIG_JavaNullPointerException, "java/lang/NullPointerException"},
    {SWIG_JavaDirectorPureVirtual, "java/lang/RuntimeException"},
    {SWIG_JavaUnknownError, "java/lang/UnknownError"},
    {(SWIG_JavaExceptionCodes)0, "java/lang/UnknownError"},
};

void SWIG_JavaThrowException(JNIEnv *env, SWIG_JavaExceptionCodes code, const char *msg) {
	const SWIG_JavaExceptions_t *row = java_exceptions;
	while (row->code != code && row->code != 0)
		row++;
	env->ExceptionClear();
	jclass cls = env->FindClass(row->java_exception);
	if (cls != nullptr) {
		env->ThrowNew(cls, msg);
		env->DeleteLocalRef(cls);
	}
}

// A local reference released when it goes out of scope (also while an exception unwinds).
template <class T> class LocalRef {
      public:
	LocalRef(JNIEnv *env, T ref) : env_(env), ref_(ref) {}
	LocalRef(const LocalRef &) = delete;
	LocalRef &operator=(const LocalRef &) = delete;
	~LocalRef() {
		if (ref_ != nullptr)
			env_->DeleteLocalRef(ref_);
	}
	T get() const {
		return ref_;
	}
	explicit operator bool() const {
		return ref_ != nullptr;
	}

      private:
	JNIEnv *env_;
	T ref_;
};

// Modified UTF-8 bytes of a Java string, released on scope exit; null when unavailable.
class UTFChars {
      public:
	UTFChars(JNIEnv *env, jstring str)
	    : env_(env), str_(str), chars_(str ? env->GetStringUTFChars(str, nullptr) : nullptr) {}
	UTFChars(const UTFChars &) = delete;
	UTFChars &operator=(const UTFChars &) = delete;
	~UTFChars() {
		if (chars_ != nullptr)
			env_->ReleaseStringUTFChars(str_, chars_);
	}
	const char *get() const {
		return chars_;
	}

      private:
	JNIEnv *env_;
	jstring str_;
	const char *chars_;
};

// Java to native, one byte per character; characters above U+00FF become '?'. The block
// comes from malloc; null when the characters or the memory are not available.
char *GetStringLatin1Chars(JNIEnv *env, jstring str) {
	jsize len = env->GetStringLength(str);
	const jchar *chars = env->GetStringCritical(str, nullptr);
	if (chars == nullptr)
		return nullptr;
	char *res = static_cast<char *>(malloc((size_t)len + 1));
	if (res != nullptr) {
		for (jsize i = 0; i < len; i++)
			res[i] = chars[i] <= 255 ? (char)chars[i] : '?';
		res[len] = '\0';
	}
	env->ReleaseStringCritical(str, chars);
	return res;
}

// Native to Java, each byte the character of the same code. Short texts (the usual label
// pieces) are widened on the stack; null when the text cannot be converted.
jstring NewStringLatin1(JNIEnv *env, const char *text) {
	size_t n = strlen(text);
	if (n > INT32_MAX)
		return nullptr;
	int32_t len = (int32_t)n;
	jchar fixed[512] = {};
	jchar *buf = fixed;
	if (len > 512) {
		buf = static_cast<jchar *>(malloc(2 * (size_t)len));
		if (buf == nullptr)
			return nullptr;
	}
	for (int32_t i = 0; i < len; i++)
		buf[i] = (unsigned char)text[i];
	jstring res = env->NewString(buf, len);
	if (buf != fixed)
		free(buf);
	return res;
}

// Set by swig_module_init, which the JVM runs once with TarvikJNI's class initialisation and
// before any native method: the class that holds the static upcall methods, those methods
// (readline, append), and the class of the toolkit's errors.
jclass jclass_TarvikJNI = nullptr;
jmethodID director_methids[2] = {nullptr, nullptr};
jclass jclass_TarvikException = nullptr;

} // namespace

namespace Swig {

// Holds the Java peer of a director, strongly (global reference) or weakly.
class JObjectWrapper {
      public:
	jobject self_ref = nullptr;
	bool self_weak = true;

	JObjectWrapper() = default;
	JObjectWrapper(const JObjectWrapper &) = delete;
	JObjectWrapper &operator=(const JObjectWrapper &) = delete;

	// Binds the peer once; false when one is already held.
	bool set(JNIEnv *env, jobject peer, bool mem_own, bool weak_global) {
		if (self_ref != nullptr)
			return false;
		self_weak = weak_global || !mem_own;
		if (peer != nullptr)
			self_ref =
			    self_weak ? env->NewWeakGlobalRef(peer) : env->NewGlobalRef(peer);
		return true;
	}

	// A local reference to the peer; null when there is none or it has been collected.
	jobject get(JNIEnv *env) const {
		return self_ref != nullptr ? env->NewLocalRef(self_ref) : nullptr;
	}

	// A weak reference whose object was collected still holds a slot of the JVM, so it is
	// deleted as well.
	void release(JNIEnv *env) {
		if (self_ref != nullptr) {
			if (self_weak)
				env->DeleteWeakGlobalRef(self_ref);
			else
				env->DeleteGlobalRef(self_ref);
		}
		self_ref = nullptr;
		self_weak = true;
	}

	// take: Java owns the peer's lifetime, hold it weakly; release: keep it alive from here.
	void java_change_ownership(JNIEnv *env, jobject peer, bool take) {
		if (take) {
			if (!self_weak) {
				env->DeleteGlobalRef(self_ref);
				self_ref = env->NewWeakGlobalRef(peer);
				self_weak = true;
			}
		} else if (self_weak) {
			if (self_ref != nullptr)
				env->DeleteWeakGlobalRef(self_ref);
			self_ref = env->NewGlobalRef(peer);
			self_weak = false;
		}
	}
};

class Director;

// The JNI environment for one upcall, attaching the calling thread when it was not attached
// and detaching it again afterwards (only then).
class JNIEnvWrapper {
      public:
	explicit JNIEnvWrapper(JavaVM *jvm) : jvm_(jvm) {
		void *env = nullptr;
		status_ = jvm_->GetEnv(&env, 0x10002);
		env = nullptr;
		if (jvm_->AttachCurrentThread(&env, nullptr) == JNI_OK)
			env_ = static_cast<JNIEnv *>(env);
	}
	JNIEnvWrapper(const JNIEnvWrapper &) = delete;
	JNIEnvWrapper &operator=(const JNIEnvWrapper &) = delete;
	~JNIEnvWrapper() {
		if (status_ == JNI_EDETACHED)
			jvm_->DetachCurrentThread();
	}
	JNIEnv *getJNIEnv() const {
		return env_;
	}

      private:
	JavaVM *jvm_;
	JNIEnv *env_ = nullptr;
	jint status_;
};

class Director {
      public:
	explicit Director(JNIEnv *env) {
		env->GetJavaVM(&jvm);
	}
	Director(const Director &) = delete;
	Director &operator=(const Director &) = delete;

	// Tells the peer its native half is gone, then lets go of it.
	virtual ~Director() {
		JNIEnvWrapper upcall(jvm);
		JNIEnv *env = upcall.getJNIEnv();
		if (env == nullptr)
			return;
		swig_disconnect_director_self(env, "swigDirectorDisconnect");
		swig_self.release(env);
	}

	bool swig_set_self(JNIEnv *env, jobject peer, bool mem_own, bool weak_global) {
		return swig_self.set(env, peer, mem_own, weak_global);
	}
	jobject swig_get_self(JNIEnv *env) const {
		return swig_self.get(env);
	}
	void swig_java_change_ownership(JNIEnv *env, jobject peer, bool take) {
		swig_self.java_change_ownership(env, peer, take);
	}

      protected:
	JavaVM *jvm = nullptr;
	JObjectWrapper swig_self;

      private:
	void swig_disconnect_director_self(JNIEnv *env, const char *name) {
		LocalRef<jobject> peer(env, swig_get_self(env));
		if (!peer)
			return;
		LocalRef<jclass> cls(env, env->GetObjectClass(peer.get()));
		jmethodID mid = env->GetMethodID(cls.get(), name, "()V");
		if (mid == nullptr) {
			env->ExceptionClear();
			return;
		}
		env->CallVoidMethod(peer.get(), mid);
	}
};

// A Java exception thrown by the peer during an upcall, carried through native code.
class DirectorException : public std::exception {
      public:
	DirectorException(JNIEnv *env, jthrowable throwable) {
		if (throwable != nullptr) {
			LocalRef<jclass> cls(env, env->GetObjectClass(throwable));
			LocalRef<jclass> clscls(env, env->GetObjectClass(cls.get()));
			jmethodID getName =
			    env->GetMethodID(clscls.get(), "getName", "()Ljava/lang/String;");
			if (getName != nullptr) {
				LocalRef<jstring> name(
				    env, (jstring)env->CallObjectMethod(cls.get(), getName));
				if (name && !env->ExceptionCheck()) {
					UTFChars chars(env, name.get());
					if (chars.get() != nullptr) {
						exception_class = chars.get();
						has_class = true;
						for (char &c : exception_class)
							if (c == '.')
								c = '/';
					}
				}
			}
		}
		env->ExceptionClear();
		bool has_text = false;
		if (throwable != nullptr) {
			LocalRef<jclass> cls(env, env->GetObjectClass(throwable));
			jmethodID getMessage =
			    env->GetMethodID(cls.get(), "getMessage", "()Ljava/lang/String;");
			if (getMessage != nullptr) {
				LocalRef<jstring> msg(
				    env, (jstring)env->CallObjectMethod(throwable, getMessage));
				if (msg && !env->ExceptionCheck()) {
					UTFChars chars(env, msg.get());
					if (chars.get() != nullptr) {
						exception_text = chars.get();
						has_text = true;
					}
				}
			}
			env->ExceptionClear();
		}
		if (!has_text)
			exception_text = "Could not get exception message in JavaExceptionMessage";
	}

	const char *what() const noexcept override {
		return exception_text.c_str();
	}

	// Throws in Java an exception of the original class with the original message; when that
	// class cannot be found or built from a message, a RuntimeException with the message.
	void raiseJavaException(JNIEnv *env) const {
		env->ExceptionClear();
		if (has_class) {
			LocalRef<jclass> cls(env, env->FindClass(exception_class.c_str()));
			if (cls && env->GetMethodID(cls.get(), "<init>", "(Ljava/lang/String;)V") &&
			    env->ThrowNew(cls.get(), exception_text.c_str()) == 0)
				return;
			env->ExceptionClear();
		}
		SWIG_JavaThrowException(env, SWIG_JavaRuntimeException, exception_text.c_str());
	}

	std::string exception_class; // internal form, '/' for '.'
	bool has_class = false;
	std::string exception_text;
};

} // namespace Swig

namespace {

// Base class and its two methods as (name, descriptor, identifier), cached by the first
// successful connect; threads connecting their first directors at once fill them under
// cache_lock.
std::mutex cache_lock;
jclass baseclass = nullptr;
struct {
	const char *name;
	const char *desc;
	jmethodID base_methid;
} methods[2] = {
    {"readline", "()Ljava/lang/String;", nullptr},
    {"append", "(Ljava/lang/String;)V", nullptr},
};

// Raises the pending Java exception of an upcall as a native exception.
[[noreturn]] void throw_director_exception(JNIEnv *env, jthrowable err) {
	LocalRef<jthrowable> ref(env, err);
	env->ExceptionClear();
	throw Swig::DirectorException(env, ref.get());
}

} // namespace

class SwigDirector_TarvikIO : public TarvikIO, public Swig::Director {
      public:
	explicit SwigDirector_TarvikIO(JNIEnv *env) : TarvikIO(), Swig::Director(env) {}
	~SwigDirector_TarvikIO() override = default;

	char *readline() override {
		Swig::JNIEnvWrapper upcall(jvm);
		JNIEnv *env = upcall.getJNIEnv();
		if (!overridden[0])
			return TarvikIO::readline();
		if (env == nullptr)
			return nullptr;
		LocalRef<jobject> peer(env, swig_get_self(env));
		if (!peer) {
			SWIG_JavaThrowException(env, SWIG_JavaNullPointerException,
			                        "null upcall object in TarvikIO::readline ");
			return nullptr;
		}
		LocalRef<jstring> line(env, (jstring)env->CallStaticObjectMethod(
		                                jclass_TarvikJNI, director_methids[0], peer.get()));
		if (jthrowable err = env->ExceptionOccurred())
			throw_director_exception(env, err);
		if (!line)
			return nullptr;
		return GetStringLatin1Chars(env, line.get());
	}

	void append(const char *text) override {
		Swig::JNIEnvWrapper upcall(jvm);
		JNIEnv *env = upcall.getJNIEnv();
		if (!overridden[1]) {
			TarvikIO::append(text);
			return;
		}
		if (env == nullptr)
			return;
		LocalRef<jobject> peer(env, swig_get_self(env));
		if (!peer) {
			SWIG_JavaThrowException(env, SWIG_JavaNullPointerException,
			                        "null upcall object in TarvikIO::append ");
			return;
		}
		LocalRef<jstring> jtext(env,
		                        text != nullptr ? NewStringLatin1(env, text) : nullptr);
		if (text != nullptr && !jtext)
			return;
		env->CallStaticVoidMethod(jclass_TarvikJNI, director_methids[1], peer.get(),
		                          jtext.get());
		if (jthrowable err = env->ExceptionOccurred())
			throw_director_exception(env, err);
	}

	void swig_connect_director(JNIEnv *env, jobject peer, jclass peer_class, bool mem_own,
	                           bool weak_global) {
		if (!swig_set_self(env, peer, mem_own, weak_global))
			return;
		std::lock_guard<std::mutex> hold(cache_lock);
		if (baseclass == nullptr) {
			LocalRef<jclass> cls(env, env->FindClass("qz/orvan/tarvik/TarvikIO"));
			if (!cls)
				return;
			baseclass = (jclass)env->NewGlobalRef(cls.get());
		}
		bool derived = peer_class != nullptr && !env->IsSameObject(baseclass, peer_class);
		for (int i = 0; i < 2; i++) {
			if (methods[i].base_methid == nullptr) {
				methods[i].base_methid =
				    env->GetMethodID(baseclass, methods[i].name, methods[i].desc);
				if (methods[i].base_methid == nullptr)
					return;
			}
			overridden[i] = false;
			if (derived) {
				jmethodID mid =
				    env->GetMethodID(peer_class, methods[i].name, methods[i].desc);
				overridden[i] = mid != methods[i].base_methid;
				env->ExceptionClear();
			}
		}
	}

	bool overridden[2] = {false, false}; // readline, append
};

// ---------------------------------------------------------------------------------------------
// Native methods of qz.orvan.tarvik.TarvikJNI. Nothing leaves them as a C++ exception: an
// exception thrown below (a toolkit error, a Java exception carried out of an upcall,
// exhausted memory) is raised again as a Java exception on return, and the JVM carries on.

namespace {

// A TarvikException with the error's text, each byte the character of the same code (the
// Tagger decodes it as it decodes labels); a host built from the two documented classes alone
// has no TarvikException and gets a RuntimeException with the same text.
void throw_tarvik_exception(JNIEnv *env, const std::string &text) {
	env->ExceptionClear();
	jstring msg = nullptr;
	try {
		msg = NewStringLatin1(env, text.c_str());
	} catch (...) {
	}
	LocalRef<jclass> cls(env, jclass_TarvikException != nullptr
	                              ? (jclass)env->NewLocalRef(jclass_TarvikException)
	                              : env->FindClass("java/lang/RuntimeException"));
	jmethodID init =
	    cls ? env->GetMethodID(cls.get(), "<init>", "(Ljava/lang/String;)V") : nullptr;
	if (msg == nullptr || init == nullptr) {
		env->ExceptionClear();
		SWIG_JavaThrowException(env, SWIG_JavaRuntimeException, "tarvik error");
		if (msg != nullptr)
			env->DeleteLocalRef(msg);
		return;
	}
	LocalRef<jthrowable> exc(env, (jthrowable)env->NewObject(cls.get(), init, msg));
	env->DeleteLocalRef(msg);
	if (exc)
		env->Throw(exc.get());
}

void raise_in_java(JNIEnv *env) noexcept {
	try {
		throw;
	} catch (const Swig::DirectorException &e) {
		e.raiseJavaException(env);
	} catch (const tarvik_error &e) {
		throw_tarvik_exception(env, e.text);
	} catch (const std::bad_alloc &) {
		SWIG_JavaThrowException(env, SWIG_JavaOutOfMemoryError, "out of memory");
	} catch (const std::exception &e) {
		SWIG_JavaThrowException(env, SWIG_JavaRuntimeException, e.what());
	} catch (...) {
		SWIG_JavaThrowException(env, SWIG_JavaUnknownError, "unknown native exception");
	}
}

// Handles that must name an object: a null one is reported instead of dereferenced.
TarvikIO *need_io(JNIEnv *env, jlong handle) {
	TarvikIO *io = reinterpret_cast<TarvikIO *>(handle);
	if (io == nullptr)
		SWIG_JavaThrowException(env, SWIG_JavaNullPointerException, "null TarvikIO");
	return io;
}

TarvikModel *need_model(JNIEnv *env, jlong handle) {
	TarvikModel *model = reinterpret_cast<TarvikModel *>(handle);
	if (model == nullptr)
		SWIG_JavaThrowException(env, SWIG_JavaNullPointerException, "null TarvikModel");
	return model;
}

// A text handed out by readline or tarvik_gets_cb, as a Java string; the text is released.
jstring take_line(JNIEnv *env, char *line) {
	if (line == nullptr)
		return nullptr;
	jstring res = NewStringLatin1(env, line);
	free(line);
	return res;
}

} // namespace

#define JNI_METHOD(ret, name) extern "C" JNIEXPORT ret JNICALL Java_qz_orvan_tarvik_TarvikJNI_##name

JNI_METHOD(void, delete_1TarvikIO)(JNIEnv *, jclass, jlong jio) {
	delete reinterpret_cast<TarvikIO *>(jio);
}

JNI_METHOD(jstring, TarvikIO_1readline)(JNIEnv *env, jclass, jlong jio, jobject) {
	TarvikIO *io = need_io(env, jio);
	if (io == nullptr)
		return nullptr;
	try {
		return take_line(env, io->readline());
	} catch (...) {
		raise_in_java(env);
	}
	return nullptr;
}

JNI_METHOD(jstring, TarvikIO_1readlineSwigExplicitTarvikIO)
(JNIEnv *env, jclass, jlong jio, jobject) {
	TarvikIO *io = need_io(env, jio);
	if (io == nullptr)
		return nullptr;
	try {
		return take_line(env, io->TarvikIO::readline());
	} catch (...) {
		raise_in_java(env);
	}
	return nullptr;
}

JNI_METHOD(void, TarvikIO_1append)(JNIEnv *env, jclass, jlong jio, jobject, jstring jtext) {
	TarvikIO *io = need_io(env, jio);
	if (io == nullptr)
		return;
	UTFChars text(env, jtext);
	if (jtext != nullptr && text.get() == nullptr)
		return;
	try {
		io->append(text.get());
	} catch (...) {
		raise_in_java(env);
	}
}

JNI_METHOD(void, TarvikIO_1appendSwigExplicitTarvikIO)
(JNIEnv *env, jclass, jlong jio, jobject, jstring jtext) {
	TarvikIO *io = need_io(env, jio);
	if (io == nullptr)
		return;
	UTFChars text(env, jtext);
	if (jtext != nullptr && text.get() == nullptr)
		return;
	io->TarvikIO::append(text.get());
}

JNI_METHOD(jlong, new_1TarvikIO)(JNIEnv *env, jclass) {
	try {
		TarvikIO *io = new SwigDirector_TarvikIO(env);
		return reinterpret_cast<jlong>(io);
	} catch (...) {
		raise_in_java(env);
	}
	return 0;
}

JNI_METHOD(void, TarvikIO_1director_1connect)
(JNIEnv *env, jclass, jobject peer, jlong jio, jboolean mem_own, jboolean weak_global) {
	TarvikIO *io = reinterpret_cast<TarvikIO *>(jio);
	auto *director = dynamic_cast<SwigDirector_TarvikIO *>(io);
	if (director == nullptr)
		return;
	LocalRef<jclass> cls(env, peer != nullptr ? env->GetObjectClass(peer) : nullptr);
	director->swig_connect_director(env, peer, cls.get(), mem_own == JNI_TRUE,
	                                weak_global == JNI_TRUE);
}

JNI_METHOD(void, TarvikIO_1change_1ownership)
(JNIEnv *env, jclass, jobject peer, jlong jio, jboolean take_or_release) {
	TarvikIO *io = reinterpret_cast<TarvikIO *>(jio);
	auto *director = dynamic_cast<SwigDirector_TarvikIO *>(io);
	if (director == nullptr)
		return;
	director->swig_java_change_ownership(env, peer, take_or_release != JNI_FALSE);
}

JNI_METHOD(jstring, tarvik_1gets_1cb)(JNIEnv *env, jclass, jlong jio) {
	TarvikIO *io = need_io(env, jio);
	if (io == nullptr)
		return nullptr;
	try {
		return take_line(env, tarvik_gets_cb(io));
	} catch (...) {
		raise_in_java(env);
	}
	return nullptr;
}

// The Java text is output as it is: it is never taken as a format.
JNI_METHOD(jint, tarvik_1print_1cb)(JNIEnv *env, jclass, jlong jio, jstring jtext) {
	TarvikIO *io = need_io(env, jio);
	if (io == nullptr)
		return 0;
	UTFChars text(env, jtext);
	if (text.get() == nullptr)
		return 0;
	try {
		return tarvik_print_cb(io, "%s", text.get());
	} catch (...) {
		raise_in_java(env);
	}
	return 0;
}

JNI_METHOD(jlong, new_1TarvikModel)(JNIEnv *env, jclass, jlong jio, jobject) {
	TarvikIO *io = need_io(env, jio);
	if (io == nullptr)
		return 0;
	try {
		return reinterpret_cast<jlong>(new TarvikModel(io));
	} catch (...) {
		raise_in_java(env);
	}
	return 0;
}

JNI_METHOD(jlong, new_1TarvikModelFile)(JNIEnv *env, jclass, jbyteArray jpath) {
	if (jpath == nullptr) {
		SWIG_JavaThrowException(env, SWIG_JavaNullPointerException, "null path");
		return 0;
	}
	const jsize len = env->GetArrayLength(jpath);
	std::string path((size_t)len, '\0');
	env->GetByteArrayRegion(jpath, 0, len, reinterpret_cast<jbyte *>(path.data()));
	if (env->ExceptionCheck())
		return 0;
	try {
		return reinterpret_cast<jlong>(new TarvikModel(path.c_str()));
	} catch (...) {
		raise_in_java(env);
	}
	return 0;
}

JNI_METHOD(void, delete_1TarvikModel)(JNIEnv *, jclass, jlong jmodel) {
	delete reinterpret_cast<TarvikModel *>(jmodel);
}

JNI_METHOD(void, TarvikModel_1label)
(JNIEnv *env, jclass, jlong jmodel, jobject, jlong jio, jobject) {
	TarvikModel *model = need_model(env, jmodel);
	if (model == nullptr)
		return;
	TarvikIO *io = need_io(env, jio);
	if (io == nullptr)
		return;
	try {
		model->label(io);
	} catch (...) {
		raise_in_java(env);
	}
}

JNI_METHOD(void, swig_1module_1init)(JNIEnv *env, jclass cls) {
	static const struct {
		const char *name;
		const char *desc;
	} upcalls[2] = {
	    {"SwigDirector_TarvikIO_readline", "(Lqz/orvan/tarvik/TarvikIO;)Ljava/lang/String;"},
	    {"SwigDirector_TarvikIO_append", "(Lqz/orvan/tarvik/TarvikIO;Ljava/lang/String;)V"},
	};
	if (jclass_TarvikJNI != nullptr)
		env->DeleteGlobalRef(jclass_TarvikJNI);
	jclass_TarvikJNI = (jclass)env->NewGlobalRef(cls);
	if (jclass_TarvikJNI == nullptr)
		return;
	if (jclass_TarvikException == nullptr) {
		// Optional: without it the toolkit's errors reach Java as RuntimeException.
		LocalRef<jclass> exc(env, env->FindClass("qz/orvan/tarvik/TarvikException"));
		if (exc)
			jclass_TarvikException = (jclass)env->NewGlobalRef(exc.get());
		else
			env->ExceptionClear();
	}
	for (int i = 0; i < 2; i++) {
		director_methids[i] = env->GetStaticMethodID(cls, upcalls[i].name, upcalls[i].desc);
		if (director_methids[i] == nullptr)
			return;
	}
}

// ---------------------------------------------------------------------------------------------
// Native methods of qz.orvan.tarvik.Training, over the public training interface.

namespace {

// The bytes of a Java byte array; false with a Java exception pending when there are none.
bool bytes_of(JNIEnv *env, jbyteArray a, std::string *out) {
	if (a == nullptr) {
		SWIG_JavaThrowException(env, SWIG_JavaNullPointerException, "null argument");
		return false;
	}
	const jsize len = env->GetArrayLength(a);
	out->assign((size_t)len, '\0');
	env->GetByteArrayRegion(a, 0, len, reinterpret_cast<jbyte *>(out->data()));
	return !env->ExceptionCheck();
}

tarvik_run *need_run(JNIEnv *env, jlong handle) {
	tarvik_run *run = reinterpret_cast<tarvik_run *>(handle);
	if (run == nullptr)
		SWIG_JavaThrowException(env, SWIG_JavaNullPointerException, "null Training");
	return run;
}

} // namespace

#define TRAINING_METHOD(ret, name) \
	extern "C" JNIEXPORT ret JNICALL Java_qz_orvan_tarvik_Training_##name

TRAINING_METHOD(jlong, newRun)(JNIEnv *env, jclass) {
	tarvik_run *run = tarvik_run_new();
	if (run == nullptr)
		SWIG_JavaThrowException(env, SWIG_JavaOutOfMemoryError, "out of memory");
	return reinterpret_cast<jlong>(run);
}

TRAINING_METHOD(void, freeRun)(JNIEnv *, jclass, jlong jrun) {
	tarvik_run_free(reinterpret_cast<tarvik_run *>(jrun));
}

TRAINING_METHOD(void, stopRun)(JNIEnv *env, jclass, jlong jrun) {
	tarvik_run *run = need_run(env, jrun);
	if (run != nullptr)
		tarvik_run_stop(run);
}

TRAINING_METHOD(void, train)
(JNIEnv *env, jclass, jlong jrun, jbyteArray jdata, jbyteArray jmodel, jobjectArray joptions) {
	tarvik_run *run = need_run(env, jrun);
	if (run == nullptr)
		return;
	try {
		std::string data, model;
		if (!bytes_of(env, jdata, &data) || !bytes_of(env, jmodel, &model))
			return;
		const jsize n = joptions != nullptr ? env->GetArrayLength(joptions) : 0;
		std::vector<std::string> options((size_t)n);
		for (jsize i = 0; i < n; i++) {
			LocalRef<jbyteArray> o(env, (jbyteArray)env->GetObjectArrayElement(joptions, i));
			if (env->ExceptionCheck() || !bytes_of(env, o.get(), &options[(size_t)i]))
				return;
		}
		std::vector<const char *> argv;
		for (const std::string &o : options)
			argv.push_back(o.c_str());
		argv.push_back(nullptr);
		if (tarvik_train_run(data.c_str(), model.c_str(), argv.data(), run) != TARVIK_OK)
			throw_tarvik_exception(env, tarvik_error_message());
	} catch (...) {
		raise_in_java(env);
	}
}
