// The extension module tarvik._tarvik: models loaded, trained and driven from Python. Text
// crosses as UTF-8; the library's errors become tarvik.Error (OSError for files); the GIL is
// released while the library works.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <tarvik/tarvik.h>

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

PyObject *error_type = nullptr; // tarvik.Error

// Sets the error `type` with msg, whose bytes (of the input, which need not be UTF-8)
// that do not decode are shown as escapes.
void set_error(PyObject *type, const std::string &msg) {
	PyObject *text = PyUnicode_DecodeUTF8(msg.data(), (Py_ssize_t)msg.size(), "backslashreplace");
	if (text == nullptr)
		return;
	PyErr_SetObject(type, text);
	Py_DECREF(text);
}

[[noreturn]] void raise_error(const std::string &msg) {
	set_error(error_type, msg);
	throw py::error_already_set();
}

[[noreturn]] void raise_oserror(const char *path) {
	PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
	throw py::error_already_set();
}

// ---- Text from Python -----------------------------------------------------------------

bool is_space(unsigned char c) {
	return c == ' ' || (c >= '\t' && c <= '\r');
}

// Appends the UTF-8 bytes of a column. It must be a non-empty string without white space
// or NUL, or the line would not read back as the same columns.
void add_column(std::string &out, PyObject *col) {
	if (!PyUnicode_Check(col))
		throw py::type_error("a column must be a str, not " +
		                     std::string(Py_TYPE(col)->tp_name));
	Py_ssize_t n;
	const char *s = PyUnicode_AsUTF8AndSize(col, &n);
	py::object keep;
	if (s == nullptr) {
		// Lone surrogates: the bytes they stand for, as the file reader would pass them.
		PyErr_Clear();
		keep = py::reinterpret_steal<py::object>(
		    PyUnicode_AsEncodedString(col, "utf-8", "surrogateescape"));
		if (!keep)
			throw py::error_already_set();
		s = PyBytes_AS_STRING(keep.ptr());
		n = PyBytes_GET_SIZE(keep.ptr());
	}
	bool bad = n == 0;
	for (Py_ssize_t i = 0; i < n && !bad; i++)
		bad = is_space((unsigned char)s[i]) || s[i] == '\0';
	if (bad)
		raise_error("invalid column '" + std::string(s, (size_t)n) +
		            "': a column is a non-empty text without white space");
	out.append(s, (size_t)n);
}

// A token (list or tuple of columns) as one line of the text format, ended by '\0'.
void add_token(std::string &out, PyObject *tok) {
	if (!PyList_Check(tok) && !PyTuple_Check(tok))
		throw py::type_error("a token must be a list or tuple of str, not " +
		                     std::string(Py_TYPE(tok)->tp_name));
	PyObject **items = PySequence_Fast_ITEMS(tok);
	const Py_ssize_t n = PySequence_Fast_GET_SIZE(tok);
	if (n == 0)
		raise_error("a token must have at least one column");
	for (Py_ssize_t i = 0; i < n; i++) {
		if (i != 0)
			out.push_back(' ');
		add_column(out, items[i]);
	}
	out.push_back('\0');
}

// The UTF-8 bytes of a str (lone surrogates as the bytes they stand for).
std::string utf8_of(PyObject *o) {
	Py_ssize_t n;
	const char *s = PyUnicode_AsUTF8AndSize(o, &n);
	if (s != nullptr)
		return std::string(s, (size_t)n);
	PyErr_Clear();
	py::object keep = py::reinterpret_steal<py::object>(
	    PyUnicode_AsEncodedString(o, "utf-8", "surrogateescape"));
	if (!keep)
		throw py::error_already_set();
	return std::string(PyBytes_AS_STRING(keep.ptr()), (size_t)PyBytes_GET_SIZE(keep.ptr()));
}

// Appends "\t" and an attribute name with its colons and backslashes escaped. A tab or a
// line end would cut the line.
void add_attrname(std::string &out, const std::string &name) {
	// The file form refuses it too; written, it would be an empty field, skipped.
	if (name.empty())
		raise_error("empty attribute name");
	if (name.find_first_of(std::string("\t\n\r\0", 4)) != std::string::npos)
		raise_error("invalid attribute '" + name + "': a tab, line end or NUL in its name");
	out.push_back('\t');
	for (char c : name) {
		if (c == ':' || c == '\\')
			out.push_back('\\');
		out.push_back(c);
	}
}

// Appends an attribute with its value, the value left out when it is 1.
void add_attrvalue(std::string &out, const std::string &name, double v) {
	add_attrname(out, name);
	if (v == 1.0)
		return;
	// "%a", but never with the host's decimal point: to_chars reads no locale.
	char num[40] = ":";
	char *p = num + 1;
	double a = v;
	if (std::isfinite(v)) {
		if (std::signbit(v)) {
			*p++ = '-';
			a = -v;
		}
		*p++ = '0';
		*p++ = 'x';
	}
	p = std::to_chars(p, num + sizeof(num), a, std::chars_format::hex).ptr;
	out.append(num, p);
}

// Appends the attributes of a dict: str value -> "key:value" (value 1); bool -> "key" with
// 1 or 0; a number (anything float() takes, NumPy's scalars included) -> "key" with that
// value; dict -> its own items under "key:"; list, tuple or set of str -> "key:item" (value
// 1) for each, a set's in sorted order so that runs repeat.
void add_attrdict(std::string &out, PyObject *dict, const std::string &prefix) {
	PyObject *key, *val;
	Py_ssize_t at = 0;
	while (PyDict_Next(dict, &at, &key, &val)) {
		if (!PyUnicode_Check(key))
			throw py::type_error("an attribute key must be a str, not " +
			                     std::string(Py_TYPE(key)->tp_name));
		const std::string part = utf8_of(key);
		if (part.empty())
			raise_error(prefix.empty() ? std::string("empty attribute name")
			                           : "empty attribute name under '" +
			                                 prefix.substr(0, prefix.size() - 1) + "'");
		const std::string name = prefix + part;
		if (PyUnicode_Check(val)) {
			add_attrname(out, name + ":" + utf8_of(val));
		} else if (PyBool_Check(val)) {
			add_attrvalue(out, name, val == Py_True ? 1.0 : 0.0);
		} else if (PyDict_Check(val)) {
			add_attrdict(out, val, name + ":");
		} else if (PyList_Check(val) || PyTuple_Check(val) || PyAnySet_Check(val)) {
			py::object items = py::reinterpret_steal<py::object>(
			    PyAnySet_Check(val) ? PySequence_List(val) : PySequence_Fast(val, ""));
			if (!items)
				throw py::error_already_set();
			if (PyAnySet_Check(val) && PyList_Sort(items.ptr()) != 0)
				PyErr_Clear(); // mixed types: their own order
			PyObject **it = PySequence_Fast_ITEMS(items.ptr());
			for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(items.ptr()); i < n; i++) {
				if (!PyUnicode_Check(it[i]))
					throw py::type_error("an item of attribute '" + name +
					                     "' must be a str, not " +
					                     std::string(Py_TYPE(it[i])->tp_name));
				add_attrname(out, name + ":" + utf8_of(it[i]));
			}
		} else {
			PyObject *f = (PyFloat_Check(val) || PyLong_Check(val) || PyNumber_Check(val))
			                  ? PyNumber_Float(val)
			                  : nullptr;
			if (f == nullptr) {
				PyErr_Clear();
				throw py::type_error("the value of attribute '" + name +
				                     "' must be a str, bool, number, dict, list or set, not " +
				                     std::string(Py_TYPE(val)->tp_name));
			}
			const double v = PyFloat_AS_DOUBLE(f);
			Py_DECREF(f);
			add_attrvalue(out, name, v);
		}
	}
}

// A token of attribute form as an attribute line ended by '\0': the label (or nothing),
// then the attributes of a dict, or the attribute strings of a list with value 1.
void add_attrtoken(std::string &out, PyObject *tok, PyObject *label) {
	if (label != nullptr)
		add_column(out, label);
	if (PyDict_Check(tok)) {
		add_attrdict(out, tok, "");
	} else if (PyList_Check(tok) || PyTuple_Check(tok)) {
		PyObject **items = PySequence_Fast_ITEMS(tok);
		for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(tok); i < n; i++) {
			if (!PyUnicode_Check(items[i]))
				throw py::type_error("an attribute must be a str, not " +
				                     std::string(Py_TYPE(items[i])->tp_name));
			add_attrname(out, utf8_of(items[i]));
		}
	} else {
		throw py::type_error("a token must be a dict or a list of str, not " +
		                     std::string(Py_TYPE(tok)->tp_name));
	}
	out.push_back('\0');
}

// Sequences as the lines of the text format, all in one buffer.
struct Batch {
	std::string text;          // each line ended by '\0'
	std::vector<size_t> line;  // start of each line in text
	std::vector<size_t> first; // first line of each sequence; one more entry for the end
	bool attrs = false;        // attribute lines rather than columns
	uint32_t len(size_t s) const {
		return (uint32_t)(first[s + 1] - first[s]);
	}
};

// A sequence's tokens, and its labels when labels is not NULL (attribute form only).
void add_sequence(Batch &b, PyObject *seq, PyObject *labels) {
	py::object fast = py::reinterpret_steal<py::object>(
	    PySequence_Fast(seq, "a sequence must be a list of tokens"));
	if (!fast)
		throw py::error_already_set();
	const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
	if ((uint64_t)n >= UINT32_MAX)
		raise_error("sequence too long");
	PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
	py::object lfast;
	PyObject **lbls = nullptr;
	if (labels != nullptr) {
		lfast = py::reinterpret_steal<py::object>(
		    PySequence_Fast(labels, "labels must be a list of str"));
		if (!lfast)
			throw py::error_already_set();
		if (PySequence_Fast_GET_SIZE(lfast.ptr()) != n)
			raise_error("a sequence of " + std::to_string(n) + " tokens has " +
			            std::to_string(PySequence_Fast_GET_SIZE(lfast.ptr())) + " labels");
		lbls = PySequence_Fast_ITEMS(lfast.ptr());
	}
	for (Py_ssize_t i = 0; i < n; i++) {
		b.line.push_back(b.text.size());
		if (b.attrs)
			add_attrtoken(b.text, items[i], lbls != nullptr ? lbls[i] : nullptr);
		else
			add_token(b.text, items[i]);
	}
	b.first.push_back(b.line.size());
}

// Whether seqs, a sequence of sequences, is of attribute form: its first token is a dict.
bool dict_first(PyObject *seqs) {
	if (!PySequence_Check(seqs) || PyUnicode_Check(seqs))
		return false;
	for (Py_ssize_t i = 0, n = PySequence_Size(seqs); i < n; i++) {
		py::object s = py::reinterpret_steal<py::object>(PySequence_GetItem(seqs, i));
		if (!s || !PySequence_Check(s.ptr())) {
			PyErr_Clear();
			return false;
		}
		if (PySequence_Size(s.ptr()) > 0) {
			py::object t = py::reinterpret_steal<py::object>(PySequence_GetItem(s.ptr(), 0));
			if (!t)
				PyErr_Clear();
			return t && PyDict_Check(t.ptr());
		}
	}
	PyErr_Clear();
	return false;
}

// The sequences of seqs, of attribute form when attrs is set or their first token is a
// dict; labels, a list of label lists, go with them (attribute form only).
Batch make_batch(py::handle seqs, bool attrs, py::handle labels = py::handle()) {
	Batch b;
	b.first.push_back(0);
	py::object fast = py::reinterpret_steal<py::object>(
	    PySequence_Fast(seqs.ptr(), "expected a list of sequences"));
	if (!fast)
		throw py::error_already_set();
	b.attrs = attrs || dict_first(fast.ptr());
	const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
	PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
	py::object lfast;
	PyObject **lbls = nullptr;
	if (labels && !labels.is_none()) {
		if (!b.attrs)
			raise_error("labels apart from the tokens are for dict or attribute tokens");
		lfast = py::reinterpret_steal<py::object>(
		    PySequence_Fast(labels.ptr(), "y must be a list of label lists"));
		if (!lfast)
			throw py::error_already_set();
		if (PySequence_Fast_GET_SIZE(lfast.ptr()) != n)
			raise_error("X has " + std::to_string(n) + " sequences, y has " +
			            std::to_string(PySequence_Fast_GET_SIZE(lfast.ptr())));
		lbls = PySequence_Fast_ITEMS(lfast.ptr());
	}
	b.first.reserve((size_t)n + 1);
	for (Py_ssize_t i = 0; i < n; i++)
		add_sequence(b, items[i], lbls != nullptr ? lbls[i] : nullptr);
	return b;
}

Batch make_one(py::handle seq, bool attrs) {
	py::list one;
	one.append(seq);
	return make_batch(one, attrs);
}

py::str to_str(const char *s, size_t n) {
	PyObject *o = PyUnicode_DecodeUTF8(s, (Py_ssize_t)n, "surrogateescape");
	if (o == nullptr)
		throw py::error_already_set();
	return py::reinterpret_steal<py::str>(o);
}

py::str to_str(const char *s) {
	return to_str(s, strlen(s));
}

// ---- Models ---------------------------------------------------------------------------
// The Model class works only through the public interface, <tarvik/tarvik.h>.

// A failure of the public interface, as the calling thread's record gives it; raised in
// Python by the exception translator.
struct api_failure {
	int kind;
	std::string msg;
};

// The failure the library recorded last on this thread.
api_failure last_failure() {
	return {tarvik_error_kind(), std::string(tarvik_error_message(), tarvik_error_length())};
}

// Throws the recorded failure unless rc is TARVIK_OK; safe without the GIL.
void ok(int rc) {
	if (rc != TARVIK_OK)
		throw last_failure();
}

// Sets the Python error of a failure: MemoryError, OSError for a system call's, else
// tarvik.Error.
void set_failure(const api_failure &f) {
	if (f.kind == TARVIK_FAIL_MEMORY)
		PyErr_SetString(PyExc_MemoryError, "out of memory");
	else
		set_error(f.kind == TARVIK_FAIL_SYSTEM ? PyExc_OSError : error_type, f.msg);
}

struct sequence_free {
	void operator()(tarvik_sequence *s) const {
		tarvik_sequence_free(s);
	}
};
struct constraint_free {
	void operator()(tarvik_constraint *c) const {
		tarvik_constraint_free(c);
	}
};
struct eval_free {
	void operator()(tarvik_eval *e) const {
		tarvik_eval_free(e);
	}
};
struct explanation_free {
	void operator()(tarvik_explanation *e) const {
		tarvik_explanation_free(e);
	}
};
struct run_free {
	void operator()(tarvik_run *r) const {
		tarvik_run_free(r);
	}
};
struct text_free {
	void operator()(char *t) const {
		tarvik_free(t);
	}
};
using sequence_ptr = std::unique_ptr<tarvik_sequence, sequence_free>;
using constraint_ptr = std::unique_ptr<tarvik_constraint, constraint_free>;

class Model {
      public:
	tarvik_model *mdl = nullptr;
	bool attrs = false; // lists of str are attribute tokens, as the model was trained
	std::vector<py::object> names; // label names by identifier

	Model() = default;
	Model(const Model &) = delete;
	Model &operator=(const Model &) = delete;
	~Model() {
		tarvik_model_free(mdl);
	}

	// Takes over a model read by the library.
	static std::unique_ptr<Model> own(tarvik_model *mdl) {
		auto m = std::make_unique<Model>();
		m->mdl = mdl;
		for (uint32_t y = 0, Y = tarvik_model_labels(mdl); y < Y; y++)
			m->names.push_back(to_str(tarvik_model_label(mdl, y)));
		return m;
	}

	static std::unique_ptr<Model> from_text(const std::string &text, bool maxent) {
		tarvik_model *m;
		{
			py::gil_scoped_release nogil;
			ok(tarvik_model_from_text(text.data(), text.size(), maxent ? TARVIK_MAXENT : 0, &m));
		}
		return own(m);
	}

	// A model file, or a model image, which is mapped.
	static std::unique_ptr<Model> load(const std::string &path, bool maxent) {
		FILE *f = fopen(path.c_str(), "r");
		if (f == nullptr)
			raise_oserror(path.c_str());
		tarvik_model *m;
		int rc;
		{
			py::gil_scoped_release nogil;
			rc = tarvik_model_read(f, path.c_str(), maxent ? TARVIK_MAXENT : 0, &m);
		}
		fclose(f);
		ok(rc);
		return own(m);
	}

	std::string text() const {
		char *t;
		size_t n;
		{
			py::gil_scoped_release nogil;
			ok(tarvik_model_text(mdl, &t, &n));
		}
		std::unique_ptr<char, text_free> hold(t);
		return std::string(t, n);
	}

	void save(const std::string &path) const {
		const std::string out = text();
		FILE *f = fopen(path.c_str(), "w");
		if (f == nullptr)
			raise_oserror(path.c_str());
		const bool written =
		    fwrite(out.data(), 1, out.size(), f) == out.size() && fflush(f) == 0;
		if (!written) {
			const int err = errno;
			fclose(f);
			errno = err;
			raise_oserror(path.c_str());
		}
		if (fclose(f) != 0)
			raise_oserror(path.c_str());
	}

	std::string dump(int32_t prec, bool all) const {
		char *t;
		size_t n;
		{
			py::gil_scoped_release nogil;
			ok(tarvik_model_dump(mdl, prec, all, &t, &n));
		}
		std::unique_ptr<char, text_free> hold(t);
		return std::string(t, n);
	}

	// Every weight other than 0 as (observation key, previous label or None, label, weight),
	// unigram blocks first within an observation, in identifier order.
	py::list weights() const {
		py::list res;
		const uint64_t Y = tarvik_model_labels(mdl);
		for (uint64_t o = 0, O = tarvik_model_observations(mdl); o < O; o++) {
			py::object key;
			auto name = [&]() -> py::object & {
				if (!key)
					key = to_str(tarvik_model_observation(mdl, o));
				return key;
			};
			const double *uni, *big;
			tarvik_model_weights(mdl, o, &uni, &big);
			for (uint64_t y = 0; uni != nullptr && y < Y; y++)
				if (uni[y] != 0.0)
					res.append(py::make_tuple(name(), py::none(), names[y], uni[y]));
			for (uint64_t yp = 0; big != nullptr && yp < Y; yp++)
				for (uint64_t y = 0; y < Y; y++)
					if (big[yp * Y + y] != 0.0)
						res.append(py::make_tuple(name(), names[yp], names[y], big[yp * Y + y]));
		}
		return res;
	}

	// Every observation key, in identifier order.
	py::list observations() const {
		const uint64_t O = tarvik_model_observations(mdl);
		py::list l(O);
		for (uint64_t o = 0; o < O; o++) {
			py::str k = to_str(tarvik_model_observation(mdl, o));
			PyList_SET_ITEM(l.ptr(), (Py_ssize_t)o, k.release().ptr());
		}
		return l;
	}

	py::list labels() const {
		py::list l;
		for (const py::object &n : names)
			l.append(n);
		return l;
	}

	// Sequence s of a batch encoded in the batch's form, with its reference labels when ref
	// is set; safe without the GIL.
	sequence_ptr encode(const Batch &b, size_t s, bool ref = false) const {
		thread_local std::vector<const char *> lines;
		const uint32_t T = b.len(s);
		lines.resize(T);
		for (uint32_t t = 0; t < T; t++)
			lines[t] = b.text.c_str() + b.line[b.first[s] + t];
		const unsigned flags = (b.attrs ? TARVIK_ATTRIBUTES : 0) | (ref ? TARVIK_REFERENCE : 0);
		tarvik_sequence *q;
		ok(tarvik_sequence_new(mdl, lines.data(), T, flags, &q));
		return sequence_ptr(q);
	}

	py::list names_of(const uint32_t *ids, size_t n, size_t stride = 1) const {
		py::list l(n);
		for (size_t t = 0; t < n; t++) {
			PyObject *o = names[ids[t * stride]].ptr();
			Py_INCREF(o);
			PyList_SET_ITEM(l.ptr(), (Py_ssize_t)t, o);
		}
		return l;
	}

	// Label identifiers of a sequence's positions; None (or absent) leaves a position free.
	std::vector<uint32_t> label_ids(py::handle labels, uint32_t T, bool partial) const {
		py::object fast = py::reinterpret_steal<py::object>(
		    PySequence_Fast(labels.ptr(), "labels must be a list"));
		if (!fast)
			throw py::error_already_set();
		const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
		if ((uint64_t)n != T)
			raise_error("expected " + std::to_string(T) + " labels, got " +
			            std::to_string(n));
		std::vector<uint32_t> ids(T);
		PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
		for (uint32_t t = 0; t < T; t++) {
			if (partial && items[t] == Py_None) {
				ids[t] = TARVIK_NO_LABEL;
				continue;
			}
			std::string name;
			add_column(name, items[t]);
			ids[t] = tarvik_model_label_id(mdl, name.c_str());
			if (ids[t] == TARVIK_NO_LABEL)
				raise_error("unknown label '" + name + "'");
		}
		return ids;
	}

	// The constraints a scheme name or file path gives for this model's labels; NULL for None.
	constraint_ptr constraint(py::handle source) const {
		if (source.is_none())
			return nullptr;
		const std::string text = source.cast<std::string>();
		py::gil_scoped_release nogil;
		tarvik_constraint *c;
		ok(tarvik_constraint_new(mdl, text.c_str(), &c));
		return constraint_ptr(c);
	}

	py::list tag(py::handle seq, py::handle constrain) const {
		const Batch b = make_one(seq, attrs);
		const uint32_t T = b.len(0);
		const constraint_ptr cst = constraint(constrain);
		std::vector<uint32_t> out(T);
		if (T != 0) {
			py::gil_scoped_release nogil;
			sequence_ptr s = encode(b, 0);
			ok(tarvik_best(mdl, s.get(), cst.get(), out.data(), nullptr, nullptr));
		}
		return names_of(out.data(), T);
	}

	// Best paths of every sequence of a batch into out (flat, by line) on `threads` threads;
	// rid, when given, receives the label identifiers of the batch's last column.
	void decode(const Batch &b, uint32_t threads, uint32_t *out, uint32_t *rid,
	            const tarvik_constraint *cst = nullptr) const {
		if (threads == 0)
			raise_error("threads must be at least 1");
		const size_t S = b.first.size() - 1;
		py::gil_scoped_release nogil;
		std::atomic<size_t> next{0};
		std::atomic<bool> failed{false};
		std::exception_ptr err;
		std::atomic_flag first = ATOMIC_FLAG_INIT;
		auto work = [&] {
			try {
				for (size_t s; !failed && (s = next++) < S;) {
					if (b.len(s) == 0)
						continue;
					sequence_ptr q = encode(b, s, rid != nullptr);
					if (tarvik_best(mdl, q.get(), cst, out + b.first[s], nullptr, nullptr) !=
					    TARVIK_OK) {
						api_failure f = last_failure();
						if (f.kind == TARVIK_FAIL_NOPATH)
							f = {TARVIK_FAIL_TOOLKIT, "sequence at index " + std::to_string(s) +
							                              ": no labelling keeps the constraints"};
						throw f;
					}
					if (rid != nullptr)
						tarvik_sequence_reference(q.get(), rid + b.first[s]);
				}
			} catch (...) {
				// The first error stops the others at their next sequence.
				if (!first.test_and_set())
					err = std::current_exception();
				failed = true;
			}
		};
		const uint32_t W = (uint32_t)std::min<size_t>(threads, S > 0 ? S : 1);
		std::vector<std::thread> pool;
		for (uint32_t w = 1; w < W; w++)
			pool.emplace_back(work);
		work();
		for (std::thread &th : pool)
			th.join();
		if (err)
			std::rethrow_exception(err);
	}

	py::list tag_many(py::handle seqs, uint32_t threads, py::handle constrain) const {
		const Batch b = make_batch(seqs, attrs);
		const size_t S = b.first.size() - 1;
		const constraint_ptr cst = constraint(constrain);
		std::vector<uint32_t> out(b.line.size());
		decode(b, threads, out.data(), nullptr, cst.get());
		py::list res(S);
		for (size_t s = 0; s < S; s++) {
			py::list l = names_of(out.data() + b.first[s], b.len(s));
			PyList_SET_ITEM(res.ptr(), (Py_ssize_t)s, l.release().ptr());
		}
		return res;
	}

	// The check figures of labelled sequences, as label --check computes them.
	py::dict evaluate(py::handle seqs, uint32_t threads, py::handle y, py::handle ignore) const {
		const Batch b = make_batch(seqs, attrs, y);
		if (b.attrs && y.is_none())
			raise_error("the labels of dict or attribute tokens are given as y");
		const size_t S = b.first.size() - 1, L = b.line.size();
		std::vector<uint32_t> out(L), rid(L);
		decode(b, threads, out.data(), rid.data());
		tarvik_eval *e;
		ok(tarvik_eval_new(mdl, &e));
		std::unique_ptr<tarvik_eval, eval_free> ev(e);
		if (!ignore.is_none())
			for (py::handle name : ignore)
				ok(tarvik_eval_ignore(ev.get(), py::str(name).cast<std::string>().c_str()));
		std::vector<const char *> ref;
		std::vector<std::string> refs; // attribute form: the label fields, cut at their tab
		for (size_t s = 0; s < S; s++) {
			ref.clear();
			refs.clear();
			for (size_t l = b.first[s]; l < b.first[s + 1]; l++) {
				const char *line = b.text.c_str() + b.line[l];
				if (b.attrs) {
					refs.emplace_back(line, strcspn(line, "\t"));
					continue;
				}
				const char *sp = strrchr(line, ' ');
				ref.push_back(sp != nullptr ? sp + 1 : line);
			}
			for (const std::string &r : refs)
				ref.push_back(r.c_str());
			ok(tarvik_eval_add(ev.get(), b.len(s), ref.data(), rid.data() + b.first[s],
			                   out.data() + b.first[s]));
		}
		return figures(ev.get());
	}

	static double ratio(uint64_t a, uint64_t b, double scale) {
		return b == 0 ? 0.0 : scale * (double)a / (double)b;
	}
	static double fb1(double pr, double rc) {
		return pr + rc == 0.0 ? 0.0 : 2.0 * pr * rc / (pr + rc);
	}
	static py::dict prf(double pr, double rc, double f1) {
		py::dict d;
		d["precision"] = pr;
		d["recall"] = rc;
		d["f1"] = f1;
		return d;
	}

	// The macro and weighted averages of the labels (chunks 0) or chunk types into d.
	static void averages(const tarvik_eval *ev, int chunks, py::dict &d) {
		tarvik_averages a;
		tarvik_eval_averages(ev, chunks, &a);
		py::dict macro = prf(a.precision, a.recall, a.f1);
		py::dict weighted = prf(a.weighted_precision, a.weighted_recall, a.weighted_f1);
		for (py::dict *x : {&macro, &weighted}) {
			(*x)["count"] = a.count;
			(*x)["support"] = a.reference;
		}
		d["macro"] = macro;
		d["weighted"] = weighted;
	}

	py::dict figures(const tarvik_eval *ev) const {
		tarvik_figures f;
		tarvik_eval_figures(ev, &f);
		py::dict res;
		res["sequences"] = f.sequences;
		res["tokens"] = f.tokens;
		res["token_error"] = 100.0 * (double)f.token_errors / (double)f.tokens;
		res["sequence_error"] = 100.0 * (double)f.sequence_errors / (double)f.sequences;
		res["unknown_references"] = f.unknown_references;
		py::dict labels;
		uint64_t all[3] = {0, 0, 0};
		for (uint32_t y = 0; y < names.size(); y++) {
			tarvik_counts c;
			tarvik_eval_label(ev, y, &c);
			const double ok = (double)c.correct;
			const double pr = ok / (double)c.predicted, rc = ok / (double)c.reference;
			py::dict d = prf(pr, rc, (2.0 * pr * rc) / (pr + rc));
			d["support"] = c.reference;
			d["predicted"] = c.predicted;
			d["correct"] = c.correct;
			labels[names[y]] = d;
			all[0] += c.reference;
			all[1] += c.predicted;
			all[2] += c.correct;
		}
		res["labels"] = labels;
		const double pr = ratio(all[2], all[1], 1.0), rc = ratio(all[2], all[0], 1.0);
		res["micro"] = prf(pr, rc, fb1(pr, rc));
		res["accuracy"] = ratio(all[2], all[0], 1.0);
		averages(ev, 0, res);
		const size_t Y = names.size();
		std::vector<uint64_t> conf(Y * Y);
		tarvik_eval_confusion(ev, conf.data());
		py::list rows, lnames;
		for (size_t r = 0; r < Y; r++) {
			py::list row;
			for (size_t p = 0; p < Y; p++)
				row.append(conf[r * Y + p]);
			rows.append(row);
			lnames.append(names[r]);
		}
		res["confusion"] = rows;
		res["confusion_labels"] = lnames;
		if (!f.chunks) {
			res["chunks"] = py::none();
			return res;
		}
		py::dict types;
		uint64_t nok = 0;
		for (uint32_t i = 0; i < f.chunk_types; i++) {
			tarvik_counts t;
			tarvik_eval_chunk(ev, i, &t);
			const double tp = ratio(t.correct, t.predicted, 1.0);
			const double tr = ratio(t.correct, t.reference, 1.0);
			py::dict d = prf(tp, tr, fb1(tp, tr));
			d["reference"] = t.reference;
			d["predicted"] = t.predicted;
			d["correct"] = t.correct;
			types[to_str(t.name)] = d;
			nok += t.correct;
		}
		// Fractions, as the token figures and as scikit-learn's scores.
		const double cp = ratio(nok, f.chunks_predicted, 1.0);
		const double cr = ratio(nok, f.chunks_reference, 1.0);
		py::dict c = prf(cp, cr, fb1(cp, cr));
		c["accuracy"] = ratio(f.chunk_tokens_correct, f.chunk_tokens, 1.0);
		c["reference"] = f.chunks_reference;
		c["predicted"] = f.chunks_predicted;
		c["correct"] = nok;
		c["types"] = types;
		averages(ev, 1, c);
		py::list crows, cnames;
		for (uint32_t r = 0; r <= f.chunk_types; r++) {
			py::list row;
			for (uint32_t p = 0; p <= f.chunk_types; p++)
				row.append(tarvik_eval_chunk_confusion(ev, r, p));
			crows.append(row);
		}
		for (uint32_t i = 0; i < f.chunk_types; i++) {
			tarvik_counts t;
			tarvik_eval_chunk(ev, i, &t);
			cnames.append(to_str(t.name));
		}
		cnames.append(py::str("(none)"));
		c["confusion"] = crows;
		c["confusion_labels"] = cnames;
		res["chunks"] = c;
		return res;
	}

	// The best labellings, at most N, only real ones: without constraints a list longer than
	// the Y^T labellings stops there, the rest being filler; with them, none when they allow
	// none.
	py::list nbest(py::handle seq, uint32_t N, py::handle constrain) const {
		if (N == 0)
			raise_error("n must be at least 1");
		const Batch b = make_one(seq, attrs);
		const uint32_t T = b.len(0);
		const constraint_ptr cst = constraint(constrain);
		py::list res;
		if (T == 0)
			return res;
		std::vector<uint32_t> out((size_t)T * N);
		std::vector<double> sc(N);
		uint32_t real = 0;
		{
			py::gil_scoped_release nogil;
			sequence_ptr s = encode(b, 0);
			if (tarvik_nbest(mdl, s.get(), cst.get(), N, out.data(), sc.data(), nullptr, &real) !=
			        TARVIK_OK &&
			    tarvik_error_kind() != TARVIK_FAIL_NOPATH)
				throw last_failure();
		}
		for (uint32_t n = 0; n < real; n++)
			res.append(py::make_tuple(names_of(out.data() + n, T, N), sc[n]));
		return res;
	}

	// The probability of each label at each position, flat [t][y], as label --marginals
	// gives it (memm: given the previous label of the best path).
	py::list marginals(py::handle seq, py::handle constrain) const {
		const Batch b = make_one(seq, attrs);
		const uint64_t T = b.len(0), Y = names.size();
		const constraint_ptr cst = constraint(constrain);
		std::vector<double> marg;
		if (T != 0) {
			py::gil_scoped_release nogil;
			sequence_ptr s = encode(b, 0);
			marg.resize(T * Y);
			ok(tarvik_marginals(mdl, s.get(), cst.get(), marg.data()));
		}
		py::list res(T * Y);
		for (uint64_t i = 0; i < T * Y; i++)
			PyList_SET_ITEM(res.ptr(), (Py_ssize_t)i, PyFloat_FromDouble(marg[i]));
		return res;
	}

	// The best path with the given labels imposed, and its score.
	std::pair<std::vector<uint32_t>, double> forced(py::handle seq, py::handle labels,
	                                                bool partial) const {
		const Batch b = make_one(seq, attrs);
		const uint32_t T = b.len(0);
		const std::vector<uint32_t> ids = label_ids(labels, T, partial);
		std::vector<uint32_t> out(T);
		double sc = 0.0;
		if (T == 0)
			return {out, sc};
		py::gil_scoped_release nogil;
		sequence_ptr s = encode(b, 0);
		ok(tarvik_forced(mdl, s.get(), nullptr, ids.data(), out.data(), &sc));
		return {out, sc};
	}

	// The probability of a labelling among those the constraints allow (all without), 0
	// for a forbidden one.
	double probability(py::handle seq, py::handle labels, py::handle constrain) const {
		const Batch b = make_one(seq, attrs);
		const uint32_t T = b.len(0);
		const std::vector<uint32_t> ids = label_ids(labels, T, false);
		const constraint_ptr cst = constraint(constrain);
		if (T == 0)
			return 1.0;
		py::gil_scoped_release nogil;
		sequence_ptr s = encode(b, 0);
		double p;
		ok(tarvik_probability(mdl, s.get(), cst.get(), ids.data(), &p));
		return p;
	}

	double log_partition(py::handle seq, py::handle constrain) const {
		const Batch b = make_one(seq, attrs);
		const constraint_ptr cst = constraint(constrain);
		if (b.len(0) == 0)
			return 0.0;
		py::gil_scoped_release nogil;
		sequence_ptr s = encode(b, 0);
		double z;
		ok(tarvik_log_partition(mdl, s.get(), cst.get(), &z));
		return z;
	}

	// For each position of the best path: its label, its score as label -s shows it, the
	// k unigram observations of largest part in it and the transition observations, with
	// their weight times value.
	py::list explain(py::handle seq, uint32_t k, py::handle constrain) const {
		const Batch b = make_one(seq, attrs);
		const uint32_t T = b.len(0);
		const constraint_ptr cst = constraint(constrain);
		std::unique_ptr<tarvik_explanation, explanation_free> ex;
		if (T != 0) {
			py::gil_scoped_release nogil;
			sequence_ptr s = encode(b, 0);
			tarvik_explanation *e;
			ok(tarvik_explain(mdl, s.get(), cst.get(), k, &e));
			ex.reset(e);
		}
		py::list res;
		for (uint32_t t = 0; t < T; t++) {
			py::list obs, trans;
			for (size_t i = t == 0 ? 0 : ex->ends[t - 1]; i < ex->ends[t]; i++) {
				const tarvik_contribution &c = ex->parts[i];
				py::str name = to_str(tarvik_model_observation(mdl, c.observation));
				if (c.transition)
					trans.append(py::make_tuple(name, names[ex->labels[t - 1]], c.weight));
				else
					obs.append(py::make_tuple(name, c.weight));
			}
			py::dict d;
			d["label"] = names[ex->labels[t]];
			d["score"] = ex->scores[t];
			d["observations"] = obs;
			d["transitions"] = trans;
			res.append(d);
		}
		return res;
	}

	py::list force(py::handle seq, py::handle labels) const {
		const auto r = forced(seq, labels, true);
		return names_of(r.first.data(), r.first.size());
	}

	double score(py::handle seq, py::handle labels) const {
		return forced(seq, labels, false).second;
	}
};

// ---- Training -------------------------------------------------------------------------

bool has_switch(const std::vector<std::string> &args, const char *name) {
	for (const std::string &a : args)
		if (a == name)
			return true;
	return false;
}

// A training on a thread of its own. The calling thread stays with the interpreter: it
// runs the callback after each iteration and, in between, lets the interpreter run its
// signal handlers, so that the host's handling of Ctrl-C applies.
struct Training {
	std::mutex mu;
	std::condition_variable cv;
	const tarvik_progress *figures = nullptr; // an iteration waiting for the callback's answer
	int answer = 1;
	bool done = false;
	// What the training handed back.
	int rc = TARVIK_ERROR;
	tarvik_model *model = nullptr;
	std::string message;
	int kind = 0;
	int errnum = 0;
	std::string file;
	bool has_file = false;

	~Training() {
		tarvik_model_free(model);
	}
};

int training_progress(void *host, const tarvik_progress *p) {
	Training *tr = static_cast<Training *>(host);
	std::unique_lock<std::mutex> lock(tr->mu);
	tr->figures = p;
	tr->cv.notify_all();
	tr->cv.wait(lock, [&] { return tr->figures == nullptr; });
	return tr->answer;
}

py::dict progress_dict(const tarvik_progress &p) {
	py::dict d;
	d["iteration"] = p.iteration;
	d["objective"] = std::isnan(p.objective) ? py::none() : py::object(py::float_(p.objective));
	d["error"] = p.error;
	d["sequence_error"] = p.sequence_error;
	d["active_features"] = p.active_features;
	d["seconds"] = p.seconds;
	d["total_seconds"] = p.total_seconds;
	// The keys of train --log.
	d["train_error"] = p.devel ? py::none() : py::object(py::float_(p.error));
	d["dev_error"] = p.devel ? py::object(py::float_(p.error)) : py::none();
	d["active"] = p.active_features;
	return d;
}

// A failure kept for the end of training (the state file) as OSError(errno, message, path),
// with the trained model as its `model` attribute.
[[noreturn]] void raise_kept(const Training &tr, py::object model) {
	py::object exc = py::reinterpret_steal<py::object>(PyObject_CallFunction(
	    PyExc_OSError, "isz", tr.errnum, tr.message.c_str(), tr.has_file ? tr.file.c_str() : nullptr));
	if (!exc)
		throw py::error_already_set();
	exc.attr("model") = model;
	// OSError makes the subclass of its errno (FileNotFoundError ...): raised as that.
	PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
	throw py::error_already_set();
}

// A failed training as the exception of its kind: a file it could not open as
// OSError(errno, reason, path), other system failures as OSError, exhausted memory as
// MemoryError, the rest as tarvik.Error.
[[noreturn]] void raise_failed(const Training &tr) {
	if (tr.has_file && tr.errnum != 0) {
		errno = tr.errnum;
		raise_oserror(tr.file.c_str());
	}
	if (tr.kind == TARVIK_FAIL_MEMORY)
		PyErr_SetString(PyExc_MemoryError, "out of memory");
	else
		set_error(tr.kind == TARVIK_FAIL_SYSTEM ? PyExc_OSError : error_type, tr.message);
	throw py::error_already_set();
}

struct dataset_free {
	void operator()(tarvik_dataset *d) const {
		tarvik_dataset_free(d);
	}
};
using dataset_ptr = std::unique_ptr<tarvik_dataset, dataset_free>;

// The texts (columns or attribute names), values and labels of one sequence, checked as
// the text format would check them, and added to a data set.
struct SeqBuild {
	std::string text;           // each text ended by '\0'
	std::vector<size_t> at;     // start of each text
	std::vector<double> val;    // value of each attribute
	std::vector<uint32_t> cnt;  // texts of each token
	std::vector<size_t> lbl;    // start of each token's label in text
	void clear() {
		text.clear();
		at.clear();
		val.clear();
		cnt.clear();
		lbl.clear();
	}
	void add_text(PyObject *col) {
		at.push_back(text.size());
		add_column(text, col);
		text.push_back('\0');
	}
	void add_name(const std::string &name, double v) {
		if (name.empty())
			raise_error("empty attribute name");
		if (name.find_first_of(std::string("\t\n\r\0", 4)) != std::string::npos)
			raise_error("invalid attribute '" + name + "': a tab, line end or NUL in its name");
		at.push_back(text.size());
		text += name;
		text.push_back('\0');
		val.push_back(v);
	}
	// A dict's attributes, named and valued as add_attrdict writes them.
	void add_dict(PyObject *dict, const std::string &prefix) {
		PyObject *key, *v;
		Py_ssize_t pos = 0;
		while (PyDict_Next(dict, &pos, &key, &v)) {
			if (!PyUnicode_Check(key))
				throw py::type_error("an attribute key must be a str, not " +
				                     std::string(Py_TYPE(key)->tp_name));
			const std::string part = utf8_of(key);
			if (part.empty())
				raise_error(prefix.empty() ? std::string("empty attribute name")
				                           : "empty attribute name under '" +
				                                 prefix.substr(0, prefix.size() - 1) + "'");
			const std::string name = prefix + part;
			if (PyUnicode_Check(v)) {
				add_name(name + ":" + utf8_of(v), 1.0);
			} else if (PyBool_Check(v)) {
				add_name(name, v == Py_True ? 1.0 : 0.0);
			} else if (PyDict_Check(v)) {
				add_dict(v, name + ":");
			} else if (PyList_Check(v) || PyTuple_Check(v) || PyAnySet_Check(v)) {
				py::object items = py::reinterpret_steal<py::object>(
				    PyAnySet_Check(v) ? PySequence_List(v) : PySequence_Fast(v, ""));
				if (!items)
					throw py::error_already_set();
				if (PyAnySet_Check(v) && PyList_Sort(items.ptr()) != 0)
					PyErr_Clear(); // mixed types: their own order
				PyObject **it = PySequence_Fast_ITEMS(items.ptr());
				for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(items.ptr()); i < n; i++) {
					if (!PyUnicode_Check(it[i]))
						throw py::type_error("an item of attribute '" + name +
						                     "' must be a str, not " +
						                     std::string(Py_TYPE(it[i])->tp_name));
					add_name(name + ":" + utf8_of(it[i]), 1.0);
				}
			} else {
				PyObject *f = (PyFloat_Check(v) || PyLong_Check(v) || PyNumber_Check(v))
				                  ? PyNumber_Float(v)
				                  : nullptr;
				if (f == nullptr) {
					PyErr_Clear();
					throw py::type_error("the value of attribute '" + name +
					                     "' must be a str, bool, number, dict, list or set, "
					                     "not " + std::string(Py_TYPE(v)->tp_name));
				}
				const double d = PyFloat_AS_DOUBLE(f);
				Py_DECREF(f);
				if (!std::isfinite(d))
					raise_error("non-finite value of attribute '" + name + "'");
				add_name(name, d);
			}
		}
	}
	// A token of attribute form: a dict, or a list of attribute names of value 1.
	void add_attrs(PyObject *tok) {
		const size_t n0 = at.size();
		if (PyDict_Check(tok)) {
			add_dict(tok, "");
		} else if (PyList_Check(tok) || PyTuple_Check(tok)) {
			PyObject **items = PySequence_Fast_ITEMS(tok);
			for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(tok); i < n; i++) {
				if (!PyUnicode_Check(items[i]))
					throw py::type_error("an attribute must be a str, not " +
					                     std::string(Py_TYPE(items[i])->tp_name));
				add_name(utf8_of(items[i]), 1.0);
			}
		} else {
			throw py::type_error("a token must be a dict or a list of str, not " +
			                     std::string(Py_TYPE(tok)->tp_name));
		}
		cnt.push_back((uint32_t)(at.size() - n0));
	}
	// A token of columns, its label last.
	void add_columns(PyObject *tok) {
		if (!PyList_Check(tok) && !PyTuple_Check(tok))
			throw py::type_error("a token must be a list or tuple of str, not " +
			                     std::string(Py_TYPE(tok)->tp_name));
		PyObject **items = PySequence_Fast_ITEMS(tok);
		const Py_ssize_t n = PySequence_Fast_GET_SIZE(tok);
		if (n == 0)
			raise_error("a token must have at least one column");
		for (Py_ssize_t i = 0; i + 1 < n; i++)
			add_text(items[i]);
		cnt.push_back((uint32_t)(n - 1));
		add_label(items[n - 1]);
	}
	void add_label(PyObject *label) {
		lbl.push_back(text.size());
		add_column(text, label);
		text.push_back('\0');
	}
	// Hands the sequence to the data set.
	void put(tarvik_dataset *set, bool attrs) const {
		std::vector<const char *> texts(at.size()), labels(lbl.size());
		for (size_t i = 0; i < at.size(); i++)
			texts[i] = text.data() + at[i];
		for (size_t i = 0; i < lbl.size(); i++)
			labels[i] = text.data() + lbl[i];
		const uint32_t T = (uint32_t)cnt.size();
		ok(attrs ? tarvik_dataset_add_attributes(set, T, cnt.data(), texts.data(), val.data(),
		                                         labels.data())
		         : tarvik_dataset_add_columns(set, T, cnt.data(), texts.data(), labels.data()));
	}
};

// The data set of seqs: of attribute form when attrs is set or the first token is a dict,
// its labels then in y (one list per sequence), else the last column of each token. *form
// tells which, unless form is NULL.
dataset_ptr make_dataset(py::handle seqs, bool attrs, py::handle y, bool *form) {
	py::object fast = py::reinterpret_steal<py::object>(
	    PySequence_Fast(seqs.ptr(), "expected a list of sequences"));
	if (!fast)
		throw py::error_already_set();
	attrs = attrs || dict_first(fast.ptr());
	if (form != nullptr)
		*form = attrs;
	if (attrs && y.is_none())
		raise_error("the labels of dict or attribute tokens are given as y");
	if (!attrs && !y.is_none())
		raise_error("labels apart from the tokens are for dict or attribute tokens");
	const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
	PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
	py::object lfast;
	PyObject **lbls = nullptr;
	if (attrs) {
		lfast = py::reinterpret_steal<py::object>(
		    PySequence_Fast(y.ptr(), "y must be a list of label lists"));
		if (!lfast)
			throw py::error_already_set();
		if (PySequence_Fast_GET_SIZE(lfast.ptr()) != n)
			raise_error("X has " + std::to_string(n) + " sequences, y has " +
			            std::to_string(PySequence_Fast_GET_SIZE(lfast.ptr())));
		lbls = PySequence_Fast_ITEMS(lfast.ptr());
	}
	tarvik_dataset *raw;
	ok(tarvik_dataset_new(attrs ? TARVIK_ATTRIBUTES : 0, &raw));
	dataset_ptr set(raw);
	SeqBuild b;
	for (Py_ssize_t s = 0; s < n; s++) {
		py::object seq = py::reinterpret_steal<py::object>(
		    PySequence_Fast(items[s], "a sequence must be a list of tokens"));
		if (!seq)
			throw py::error_already_set();
		const Py_ssize_t T = PySequence_Fast_GET_SIZE(seq.ptr());
		if ((uint64_t)T >= UINT32_MAX)
			raise_error("sequence too long");
		PyObject **toks = PySequence_Fast_ITEMS(seq.ptr());
		py::object lseq;
		PyObject **labels = nullptr;
		if (attrs) {
			lseq = py::reinterpret_steal<py::object>(
			    PySequence_Fast(lbls[s], "labels must be a list of str"));
			if (!lseq)
				throw py::error_already_set();
			if (PySequence_Fast_GET_SIZE(lseq.ptr()) != T)
				raise_error("a sequence of " + std::to_string(T) + " tokens has " +
				            std::to_string(PySequence_Fast_GET_SIZE(lseq.ptr())) + " labels");
			labels = PySequence_Fast_ITEMS(lseq.ptr());
		}
		b.clear();
		for (Py_ssize_t t = 0; t < T; t++) {
			if (attrs) {
				b.add_label(labels[t]);
				b.add_attrs(toks[t]);
			} else {
				b.add_columns(toks[t]);
			}
		}
		b.put(set.get(), attrs);
	}
	return set;
}

// Trains as `tarvik train` with the given switches on seqs: sequences, which cross as a data
// set, or the path of a data file. devel (with devel_y for dict or attribute tokens) is an
// optional development set of sequences; patterns the text of a pattern file, or None.
// Returns the trained model; no file is written and no model text made.
std::unique_ptr<Model> train(py::handle seqs, std::vector<std::string> args, py::object callback,
                             bool verbose, py::handle y, py::handle devel, py::handle devel_y,
                             py::handle patterns) {
	std::string path, pattext;
	tarvik_training t = {};
	dataset_ptr set, dev;
	bool attrs = has_switch(args, "--attributes");
	if (PyUnicode_Check(seqs.ptr())) {
		path = seqs.cast<std::string>();
		t.path = path.c_str();
	} else {
		set = make_dataset(seqs, attrs, y, &attrs);
		if (attrs && (has_switch(args, "--pattern") || !patterns.is_none()))
			raise_error("dict or attribute tokens need no pattern file");
	}
	if (!devel.is_none()) {
		if (set == nullptr)
			raise_error("development sequences go with training sequences");
		dev = make_dataset(devel, attrs, devel_y, nullptr);
	}
	if (!patterns.is_none())
		pattext = utf8_of(patterns.ptr());
	std::vector<const char *> argv;
	for (const std::string &a : args)
		argv.push_back(a.c_str());
	argv.push_back(nullptr);
	std::unique_ptr<tarvik_run, run_free> run(tarvik_run_new());
	if (!run)
		throw std::bad_alloc();
	Training tr;
	t.options = argv.data();
	t.run = run.get();
	t.verbose = verbose;
	if (!callback.is_none()) {
		t.progress = training_progress;
		t.host = &tr;
	}

	// The first exception of the callback or of a signal handler ends training and is
	// raised once it has returned; later ones (another Ctrl-C) are dropped.
	std::exception_ptr first;
	const auto check_signals = [&] {
		if (PyErr_CheckSignals() == 0)
			return;
		if (first) {
			PyErr_Clear();
			return;
		}
		try {
			throw py::error_already_set();
		} catch (...) {
			first = std::current_exception();
		}
		tarvik_run_stop(run.get());
	};
	std::thread worker([&] {
		// Signals go to the interpreter's thread, which handles them.
		sigset_t all;
		sigfillset(&all);
		for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
			sigdelset(&all, sig);
		pthread_sigmask(SIG_BLOCK, &all, nullptr);
		tarvik_model *model = nullptr;
		const int rc =
		    set != nullptr
		        ? tarvik_train_sets(&t, patterns.is_none() ? nullptr : pattext.c_str(), set.get(),
		                            dev.get(), &model)
		        : tarvik_train_model(&t, &model, nullptr, nullptr);
		std::lock_guard<std::mutex> lock(tr.mu);
		tr.rc = rc;
		tr.model = model;
		if (rc != TARVIK_OK) {
			tr.message.assign(tarvik_error_message(), tarvik_error_length());
			tr.kind = tarvik_error_kind();
			tr.errnum = tarvik_error_errno();
			tr.has_file = tarvik_error_file() != nullptr;
			if (tr.has_file)
				tr.file = tarvik_error_file();
		}
		tr.done = true;
		tr.cv.notify_all();
	});
	for (;;) {
		bool finished, asked = false;
		tarvik_progress figures;
		{
			py::gil_scoped_release nogil;
			std::unique_lock<std::mutex> lock(tr.mu);
			tr.cv.wait_for(lock, std::chrono::milliseconds(50),
			               [&] { return tr.done || tr.figures != nullptr; });
			finished = tr.done;
			if (tr.figures != nullptr) {
				figures = *tr.figures;
				asked = true;
			}
		}
		if (asked) {
			int answer = 1;
			try {
				py::object r = callback(progress_dict(figures));
				answer = r.ptr() != Py_False;
			} catch (py::error_already_set &e) {
				// Ctrl-C met inside the callback is the user's interrupt; any other
				// exception stops training as the callback's answer.
				if (e.matches(PyExc_KeyboardInterrupt))
					tarvik_run_stop(run.get());
				else
					answer = 0;
				if (!first)
					first = std::current_exception();
			} catch (...) {
				if (!first)
					first = std::current_exception();
				answer = 0;
			}
			// An interrupt met while the callback ran stops training after this iteration.
			check_signals();
			{
				std::lock_guard<std::mutex> lock(tr.mu);
				tr.answer = answer;
				tr.figures = nullptr;
			}
			tr.cv.notify_all();
		}
		if (finished)
			break;
		check_signals();
	}
	worker.join();
	if (first)
		std::rethrow_exception(first);
	if (tr.model == nullptr)
		raise_failed(tr);
	std::unique_ptr<Model> model = Model::own(std::exchange(tr.model, nullptr));
	model->attrs = attrs;
	if (tr.rc != TARVIK_OK)
		raise_kept(tr, py::cast(std::move(model)));
	return model;
}

} // namespace

PYBIND11_MODULE(_tarvik, m) {
	m.doc() = "Native half of the tarvik package.";
	error_type = PyErr_NewExceptionWithDoc("tarvik.Error",
	                                       "An error reported by the toolkit, with its message.",
	                                       PyExc_ValueError, nullptr);
	m.attr("Error") = py::handle(error_type);
	py::register_exception_translator([](std::exception_ptr p) {
		try {
			if (p)
				std::rethrow_exception(p);
		} catch (const py::builtin_exception &e) {
			e.set_error();
		} catch (const api_failure &f) {
			set_failure(f);
		} catch (const std::bad_alloc &) {
			PyErr_SetString(PyExc_MemoryError, "out of memory");
		} catch (const std::exception &e) {
			set_error(error_type, e.what());
		}
	});

	py::class_<Model>(m, "Model")
	    .def_static("load", &Model::load, py::arg("path"), py::arg("maxent") = false)
	    .def_static(
	        "from_text",
	        [](py::bytes text, bool maxent) { return Model::from_text(std::string(text), maxent); },
	        py::arg("text"), py::arg("maxent") = false)
	    .def("text", [](const Model &md) { return py::bytes(md.text()); })
	    .def("save", &Model::save, py::arg("path"))
	    .def("dump", [](const Model &md, int32_t prec,
	                    bool all) { return py::bytes(md.dump(prec, all)); })
	    .def_property_readonly("labels", &Model::labels)
	    .def("weights", &Model::weights)
	    .def("observations", &Model::observations)
	    .def_property_readonly("maxent", [](const Model &md) { return tarvik_model_maxent(md.mdl) != 0; })
	    .def_property_readonly("num_features",
	                           [](const Model &md) { return tarvik_model_features(md.mdl); })
	    .def_property_readonly("model_type", [](const Model &md) { return tarvik_model_type(md.mdl); })
	    .def("tag", &Model::tag)
	    .def("tag_many", &Model::tag_many)
	    .def("nbest", &Model::nbest)
	    .def("marginals", &Model::marginals)
	    .def("probability", &Model::probability)
	    .def("log_partition", &Model::log_partition)
	    .def("explain", &Model::explain)
	    .def("evaluate", &Model::evaluate, py::arg("seqs"), py::arg("threads") = 1,
	         py::arg("y") = py::none(), py::arg("ignore") = py::none())
	    .def_readwrite("attributes", &Model::attrs)
	    .def("force", &Model::force)
	    .def("score", &Model::score);
	m.def("train", &train, py::arg("sequences"), py::arg("args"), py::arg("callback"),
	      py::arg("verbose"), py::arg("y") = py::none(), py::arg("devel") = py::none(),
	      py::arg("devel_y") = py::none(), py::arg("patterns") = py::none(),
	      "train(sequences, args, callback, verbose, y=None, devel=None, devel_y=None, "
	      "patterns=None)\n\n"
	      "Trains a model in memory and returns it: no file is written, no model text made.\n"
	      "sequences: sequences of tokens (lists of columns, the label last; or dicts or lists\n"
	      "of attribute names, their labels in y), or the path of a data file. args: the\n"
	      "train switches. callback(dict) after each iteration (None: none); verbose: the\n"
	      "progress lines on stderr. devel: development sequences of the same form (labels\n"
	      "in devel_y for dict or attribute tokens), or None (a path goes in args as\n"
	      "--devel). patterns: the text of a pattern file (a path goes in args).");
}
