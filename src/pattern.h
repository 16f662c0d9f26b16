// Feature patterns and their regular-expression matcher.
#pragma once

#include <string.h>

#include <string>

#include "sequence.h"
#include "tools.h"

extern "C" {

typedef struct pat_item_s {
	char type;        // 's' literal, 'x' token, 't' test, 'm' match
	bool caps;        // output converted to lower case
	char *value;      // literal text or expression; NULL for 'x'
	bool absolute;
	int32_t offset;
	uint32_t column;
} pat_item_t;

typedef struct pat_s {
	char *src;
	uint32_t ntoks;
	uint32_t nitems;
	pat_item_t items[];
} pat_t;

// Takes ownership of p.
TARVIK_API pat_t *pat_comp(char *p);
TARVIK_API char *pat_exec(const pat_t *pat, const tok_t *tok, uint32_t at);
TARVIK_API void pat_free(pat_t *pat);

}  // extern "C"

using pat_ptr = std::unique_ptr<pat_t, free_with<pat_free>>;

// Lengths a caller knows already, so that applying a pattern measures no text: item[i] is
// the length of items[i].value for every literal item, tok[line][column] the length of
// toks[line][column].
struct pat_lens {
	const size_t *item;
	const size_t *const *tok;
};

// A byte buffer that only grows, written at its end. Observation keys are a few short
// pieces each: they are copied without a call, and nothing is filled in advance.
class pat_buf {
public:
	pat_buf() = default;
	pat_buf(const pat_buf &) = delete;
	pat_buf &operator=(const pat_buf &) = delete;
	~pat_buf() {
		xfree(buf_);
	}
	size_t size() const {
		return len_;
	}
	char *data() {
		return buf_;
	}
	void clear() {
		len_ = 0;
	}
	void push(char c) {
		if (len_ == cap_)
			grow(1);
		buf_[len_++] = c;
	}
	void put(const char *s, size_t n) {
		if (cap_ - len_ < n)
			grow(n);
		char *d = buf_ + len_;
		len_ += n;
		// Two copies of a fixed size that overlap cover every length up to twice it.
		if (n >= 8 && n <= 16) {
			uint64_t a, b;
			memcpy(&a, s, 8);
			memcpy(&b, s + n - 8, 8);
			memcpy(d, &a, 8);
			memcpy(d + n - 8, &b, 8);
		} else if (n >= 4 && n < 8) {
			uint32_t a, b;
			memcpy(&a, s, 4);
			memcpy(&b, s + n - 4, 4);
			memcpy(d, &a, 4);
			memcpy(d + n - 4, &b, 4);
		} else if (n > 0 && n < 4) {
			d[0] = s[0];
			d[n / 2] = s[n / 2];
			d[n - 1] = s[n - 1];
		} else if (n > 16) {
			memcpy(d, s, n);
		}
	}

private:
	// Room for n more bytes: at least doubled, from 256.
	void grow(size_t n) {
		size_t cap = cap_ < 128 ? 256 : (size_t)xmul(cap_, 2);
		if (cap - len_ < n)
			cap = (size_t)xadd(len_, n);
		buf_ = (char *)xrealloc(buf_, cap);
		cap_ = cap;
	}
	char *buf_ = nullptr;
	size_t len_ = 0, cap_ = 0;
};

// The first construct of another regular-expression language in a t or m expression of
// pat, named for an error message (a bracket class "bracket class '[A-Z]'"), or empty.
// Pattern files are checked with it; a model's patterns load as they were trained.
std::string pat_foreign(const pat_t *pat);

// pat_exec appending to a caller's buffer, for the reader's hot path; lens may be NULL.
void pat_exec_append(const pat_t *pat, const tok_t *tok, uint32_t at, pat_buf &out,
                     const pat_lens *lens = nullptr);
