// Quark database: text keys to dense identifiers in insertion order.
#pragma once

#include "tools.h"

#include <vector>

extern "C" {

// Identifier of no key.
#define QRK_NONE UINT64_C(0xFFFFFFFFFFFFFFFF)

typedef struct leaf_s leaf_t;

typedef struct qrk_s {
	void *root;       // node, or leaf tagged with the low bit; NULL when empty
	leaf_t **leafs;   // leafs[id] is the leaf of identifier id
	bool lock;
	uint64_t count;
	uint64_t size;    // capacity of leafs
} qrk_t;

TARVIK_API qrk_t *qrk_new(void);
TARVIK_API void qrk_free(qrk_t *qrk);
TARVIK_API uint64_t qrk_str2id(qrk_t *qrk, const char *key);
TARVIK_API const char *qrk_id2str(const qrk_t *qrk, uint64_t id);
TARVIK_API uint64_t qrk_count(const qrk_t *qrk);
TARVIK_API bool qrk_lock(qrk_t *qrk, bool lock);
// Releases what only lookups and insertions use, the index and the tree, while nothing
// looks keys up (a model in training): qrk_id2str and qrk_count answer as before, and
// identifiers do not change. qrk_unpack makes the index again; the first lookup does it
// too, which must then not run beside another. The tree waits for the next insertion.
TARVIK_API void qrk_pack(qrk_t *qrk);
TARVIK_API void qrk_unpack(qrk_t *qrk);

}  // extern "C"

using qrk_ptr = std::unique_ptr<qrk_t, free_with<qrk_free>>;

// The identifiers of n keys (lens[i] bytes each) that are already stored, and
// QRK_NONE for the others, without inserting anything: qrk_str2id's answers
// for a locked database, with the walks of the keys overlapped in memory.
void qrk_findmany(const qrk_t *qrk, const char *const *keys, const size_t *lens, uint64_t *ids,
                  uint32_t n);

// qrk_str2id for the key of len bytes at key (no NUL among them, not
// necessarily followed by one), for keys that come in
// bulk: the place of an inserted key in the tree is made at the next insertion
// by qrk_str2id, which puts every waiting key there first.
uint64_t qrk_append(qrk_t *qrk, const char *key, size_t len);

// A vocabulary as a model image holds it, position-independent, read in place:
//   keys   the keys in identifier order, each an 8-aligned record
//          {uint64 id; uint32 len; char key[len]; '\0'} padded with zeros to 8 bytes;
//   offs   offs[id], the record's offset in keys;
//   slots  a hash table over the records, a power of two of them, at most half
//          full: 0 for an empty slot, else (hash >> 32) << 32 | (offset / 8 + 1),
//          probed linearly from hash & (count - 1).
struct qrk_table {
	const char *keys;
	uint64_t keysz;    // bytes, a multiple of 8
	const uint64_t *offs;
	const uint64_t *slots;
	uint64_t nslot;
	uint64_t count;
};
// The table of a database, in storage held by the caller's vectors.
void qrk_tabulate(const qrk_t *qrk, std::vector<uint64_t> &keys, std::vector<uint64_t> &offs,
                  std::vector<uint64_t> &slots);
// A locked database over a table that must outlive it: lookups and qrk_id2str read the
// table in place, nothing is ever inserted, and qrk_lock cannot unlock it. The table is
// trusted only as far as its sizes: a record or slot that points out of it, checked at
// each use, fails with "invalid model image: damaged vocabulary". NULL when the table's
// sizes do not fit together.
qrk_t *qrk_view(const qrk_table &tab);
// The hash of a fixed key: an image made by a build whose hash differs cannot be read.
uint64_t qrk_hashprobe();
