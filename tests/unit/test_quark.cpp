// Quark database: identifiers, prefixes, locking, growth, save and load.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "modelfile.h"
#include "quark.h"
#include "testutil.h"

namespace {

struct Qrk {
	qrk_t *q = qrk_new();
	~Qrk() {
		qrk_free(q);
	}
	uint64_t id(const std::string &k) {
		return qrk_str2id(q, k.c_str());
	}
};

TEST(Quark, FirstKeyAndRepeat) {
	Qrk d;
	EXPECT_EQ(d.q->size, 128u);
	EXPECT_EQ(d.id("hello"), 0u);
	EXPECT_EQ(d.id("hello"), 0u);
	EXPECT_EQ(qrk_count(d.q), 1u);
	EXPECT_STREQ(qrk_id2str(d.q, 0), "hello");
}

TEST(Quark, PrefixesEmptyKeyAndHighBytes) {
	Qrk d;
	const std::vector<std::string> keys = {"abc",      "a",    "",      "ab",    "b",
	                                       "\xc3\xa9", "\xff", "a\x80", "a\x7f", "\x01"};
	for (size_t i = 0; i < keys.size(); i++)
		EXPECT_EQ(d.id(keys[i]), i) << "key " << i;
	for (size_t i = 0; i < keys.size(); i++) {
		EXPECT_EQ(d.id(keys[i]), i) << "key " << i;
		EXPECT_EQ(qrk_id2str(d.q, i), keys[i]);
	}
	EXPECT_EQ(qrk_count(d.q), keys.size());
}

TEST(Quark, EmptyKeyFirst) {
	Qrk d;
	EXPECT_EQ(d.id(""), 0u);
	EXPECT_EQ(d.id("x"), 1u);
	EXPECT_EQ(d.id(""), 0u);
}

TEST(Quark, Locking) {
	Qrk d;
	EXPECT_FALSE(qrk_lock(d.q, true));
	EXPECT_EQ(d.id("a"), QRK_NONE); // locked and empty
	EXPECT_EQ(qrk_count(d.q), 0u);
	EXPECT_TRUE(qrk_lock(d.q, false));
	d.id("a");
	d.id("ab");
	EXPECT_FALSE(qrk_lock(d.q, true));
	for (const char *k : {"abc", "", "b", "A", "a\x80"})
		EXPECT_EQ(d.id(k), QRK_NONE) << k;
	EXPECT_EQ(d.id("ab"), 1u);
	EXPECT_EQ(d.id("a"), 0u);
	EXPECT_EQ(qrk_count(d.q), 2u);
	EXPECT_TRUE(qrk_lock(d.q, false));
	EXPECT_EQ(d.id("abc"), 2u);
}

TEST(Quark, LeafsGrowByOnePointFour) {
	Qrk d;
	const std::vector<std::pair<uint64_t, uint64_t>> steps = {
	    {128, 128}, {129, 179}, {179, 179}, {180, 250}, {251, 350}};
	uint64_t n = 0;
	for (auto [count, size] : steps) {
		while (n < count) {
			ASSERT_EQ(d.id("k" + std::to_string(n)), n);
			n++;
		}
		EXPECT_EQ(d.q->size, size) << "after " << count << " keys";
	}
	for (uint64_t i = 0; i < n; i++)
		ASSERT_EQ(qrk_id2str(d.q, i), "k" + std::to_string(i));
}

TEST(Quark, InvalidIdentifier) {
	Qrk d;
	d.id("a");
	EXPECT_EXIT(capture::as_command([&] { qrk_id2str(d.q, 1); }), ::testing::ExitedWithCode(1),
	            "^error: invalid identifier\n$");
	EXPECT_EXIT(capture::as_command([&] { qrk_id2str(d.q, QRK_NONE); }),
	            ::testing::ExitedWithCode(1), "invalid identifier");
}

// Random keys over a small alphabet with high bytes, so that prefixes and
// shared critical bits are common; checked against an ordinary map.
TEST(Quark, AgreesWithMap) {
	Qrk d;
	std::map<std::string, uint64_t> ref;
	std::mt19937 rng(7);
	const char alpha[] = {'a', 'b', '\0', '\x80', '\xff', 'A'};
	for (int i = 0; i < 20000; i++) {
		std::string k;
		const int len = rng() % 7;
		for (int j = 0; j < len; j++) {
			char c = alpha[rng() % 6];
			if (c != '\0')
				k.push_back(c);
		}
		auto it = ref.find(k);
		const uint64_t want = it == ref.end() ? ref.size() : it->second;
		ref.emplace(k, want);
		ASSERT_EQ(d.id(k), want) << i;
	}
	for (auto &[k, id] : ref)
		ASSERT_EQ(qrk_id2str(d.q, id), k);
}

// A chain of keys each extending the last makes the tree as deep as it gets;
// releasing it must not depend on the depth (checked under the sanitizers).
TEST(Quark, DeepTreeReleased) {
	Qrk d;
	std::string k;
	for (int i = 0; i < 3000; i++) {
		k.push_back('a');
		ASSERT_EQ(d.id(k), (uint64_t)i);
	}
}

TEST(Quark, SaveFormatAndRoundTrip) {
	Qrk d;
	const std::vector<std::string> keys = {"B-NP", "", "a:b, c", "\xc3\xa9", "a"};
	for (auto &k : keys)
		d.id(k);
	testutil::Output out;
	qrk_save(d.q, out.iol);
	const std::string text = out.str();
	EXPECT_EQ(text, "#qrk#5\n4:B-NP,\n0:,\n6:a:b, c,\n2:\xc3\xa9,\n1:a,\n");

	Qrk e;
	iol_t *in = testutil::input_iol(text + "rest\n");
	qrk_load(e.q, in);
	iol_free(in);
	ASSERT_EQ(qrk_count(e.q), keys.size());
	for (size_t i = 0; i < keys.size(); i++)
		EXPECT_EQ(qrk_id2str(e.q, i), keys[i]);
}

TEST(Quark, LoadRepeatedKeyInsertedOnce) {
	Qrk d;
	d.id("z");
	iol_t *in = testutil::input_iol("#qrk#3\n1:a,\n1:z,\n1:a,\n");
	qrk_load(d.q, in);
	iol_free(in);
	EXPECT_EQ(qrk_count(d.q), 2u);
	EXPECT_STREQ(qrk_id2str(d.q, 1), "a");
}

TEST(Quark, LoadErrors) {
	struct Case {
		const char *name, *text;
	};
	const Case cases[] = {
	    {"bad header", "#qrx#1\n1:a,\n"},
	    {"no header", "\n"},
	    {"empty file", ""},
	    {"short file", "#qrk#3\n1:a,\n"},
	    // A huge count is never trusted for an allocation: the missing line ends it.
	    {"huge count", "#qrk#1000000000000000000\n1:a,\n"},
	    {"bad counted string", "#qrk#1\nxyz\n"},
	};
	for (const Case &c : cases) {
		auto r = capture::run([&] {
			Qrk d;
			FILE *f = tmpfile();
			fputs(c.text, f);
			rewind(f);
			qrk_load(d.q, iol_new(f, nullptr));
		});
		EXPECT_EQ(r.status, 1) << c.name;
		EXPECT_EQ(r.err, "error: invalid format\n") << c.name;
	}
}

// Keys loaded in bulk enter the tree only at the next insertion; identifiers and
// lookups do not show it, whatever comes after (prefixes, high bytes, the empty key).
TEST(Quark, InsertionsAfterALoad) {
	Qrk d;
	std::map<std::string, uint64_t> ref;
	std::string text = "#qrk#400\n";
	for (int i = 0; i < 400; i++) {
		const std::string k = "k" + std::to_string(i * 7919 % 1000);
		text += std::to_string(k.size()) + ":" + k + ",\n";
		ref.emplace(k, ref.size());
	}
	iol_t *in = testutil::input_iol(text);
	qrk_load(d.q, in);
	iol_free(in);
	ASSERT_EQ(qrk_count(d.q), 400u);
	for (const std::string k : {"k", "k1", "k10000", "", "\xff", "k999x", "k3"}) {
		auto it = ref.find(k);
		const uint64_t want = it == ref.end() ? ref.size() : it->second;
		ref.emplace(k, want);
		EXPECT_EQ(d.id(k), want) << k;
	}
	for (auto &[k, id] : ref) {
		EXPECT_EQ(d.id(k), id) << k;
		EXPECT_EQ(qrk_id2str(d.q, id), k);
	}
}

// A packed database (index and tree released) answers every lookup as before, whichever
// comes first after packing: an explicit unpack, a lookup, an insertion (which rebuilds the tree
// from no node), or a lookup in the locked database.
TEST(Quark, PackedAnswersAsBefore) {
	enum First { Unpack, Lookup, Insert, Locked };
	for (First first : {Unpack, Lookup, Insert, Locked}) {
		SCOPED_TRACE(first);
		Qrk d;
		std::map<std::string, uint64_t> ref;
		std::mt19937 rng(11);
		const char alpha[] = {'a', 'b', '\x80', '\xff'};
		for (int i = 0; i < 3000; i++) {
			std::string k;
			for (int j = rng() % 9; j > 0; j--)
				k.push_back(alpha[rng() % 4]);
			ref.emplace(k, d.id(k));
		}
		const uint64_t count = qrk_count(d.q);
		qrk_pack(d.q);
		qrk_pack(d.q);
		EXPECT_EQ(qrk_count(d.q), count);
		for (auto &[k, id] : ref)
			ASSERT_EQ(qrk_id2str(d.q, id), k);
		switch (first) {
		case Unpack:
			qrk_unpack(d.q);
			qrk_unpack(d.q);
			break;
		case Lookup:
			EXPECT_EQ(d.id(ref.begin()->first), ref.begin()->second);
			break;
		case Insert:
			for (const std::string k :
			     {"ab", "\xff\xff\xff\xff\xff\xff\xff\xff\xff", "", "c"}) {
				auto it = ref.find(k);
				const uint64_t want = it == ref.end() ? ref.size() : it->second;
				ref.emplace(k, want);
				ASSERT_EQ(d.id(k), want) << k;
			}
			break;
		case Locked:
			qrk_lock(d.q, true);
			EXPECT_EQ(d.id("new"), QRK_NONE);
			qrk_lock(d.q, false);
			break;
		}
		for (auto &[k, id] : ref)
			ASSERT_EQ(d.id(k), id) << k;
		EXPECT_EQ(d.id("new"), ref.size());
	}
}

// A locked database takes nothing from a file, as qrk_str2id would not.
TEST(Quark, LoadIntoLockedDatabase) {
	Qrk d;
	d.id("z");
	qrk_lock(d.q, true);
	iol_t *in = testutil::input_iol("#qrk#2\n1:a,\n1:z,\n");
	qrk_load(d.q, in);
	iol_free(in);
	EXPECT_EQ(qrk_count(d.q), 1u);
	EXPECT_EQ(d.id("a"), QRK_NONE);
}

} // namespace
