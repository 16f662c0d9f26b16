// Quark database: a crit-bit tree over the keys plus an array from identifier to leaf.
#include "quark.h"

#include <string.h>

#include <memory>
#include <new>
#include <vector>

#include "vmath.h"

namespace {

// Nodes and leaves are carved from large blocks, nodes apart from leaves: a
// walk then touches few cache lines and memory pages (one heap block per node
// made lookups several times slower on large vocabularies), and the database
// is released block by block, whatever the depth of its tree.
struct qrk_arena {
	std::vector<char *> blocks;
	char *cur = nullptr;
	uint64_t left = 0;
	uint64_t next = 1024;

	void *take(uint64_t n) {
		n = xadd(n, 7) & ~(uint64_t)7; // keeps blocks 8-aligned: the tag bit stays free
		if (n > left) {
			const uint64_t size = n > next ? n : next;
			blocks.reserve(blocks.size() + 1);
			cur = (char *)xmalloc(size);
			blocks.push_back(cur);
			left = size;
			if (next < (UINT64_C(1) << 21))
				next *= 2;
		}
		void *p = cur;
		cur += n;
		left -= n;
		return p;
	}
	void clear() {
		for (char *b : blocks)
			xfree(b);
		blocks.clear();
		cur = nullptr;
		left = 0;
		next = 1024;
	}
	~qrk_arena() {
		clear();
	}
};

struct leaf_slot;

// A hash index over the same leaves. The tree alone costs one dependent cache
// miss per level, about twenty on a large vocabulary; the index finds a known
// key with one or two, which is what reading and labelling do most. The tree
// stays the authority: insertion walks it as before, so identifiers and the
// tree's shape do not depend on the index.
struct qrk_index {
	struct slot {
		uint64_t hash;
		const void *leaf; // leaf_t, or NULL for an empty slot
	};
	slot *slots = nullptr;
	uint64_t mask = 0; // capacity - 1, capacity a power of two
	uint64_t used = 0;

	~qrk_index() {
		xfree(slots);
	}
};

// The record handed out is the first member of this one.
struct qrk_full {
	qrk_t pub;
	// For a view over a table (qrk_view), its table; pub.leafs is then NULL.
	qrk_table tab{};
	qrk_arena nodes;
	qrk_arena leaves;
	qrk_index index;
	// Identifiers 0 .. intree-1 have their leaves in the tree. Keys taken in
	// bulk (qrk_append) wait for the next insertion by qrk_str2id: a model's
	// vocabulary is mostly only looked up, through the index, and the tree
	// costs a cache miss per level to build.
	uint64_t intree = 0;
	// The index is released (qrk_pack): the next lookup makes it again.
	bool packed = false;
};

inline qrk_full *qrk_of(qrk_t *qrk) {
	return reinterpret_cast<qrk_full *>(qrk);
}

} // namespace

extern "C" {

struct leaf_s {
	uint64_t id;
	char key[]; // terminated, stored inline
};

typedef struct node_s {
	void *child[2]; // node, or leaf tagged with the low bit
	uint32_t pos;   // byte holding the critical bit
	uint8_t byte;   // every bit set except the critical one
} node_t;

// The key taken eight bytes at a time (the last 1 to 7 bytes in at most two
// overlapping loads), each word folded in by a multiply, then a final mix so
// that the low bits, which pick the slot, depend on every byte.
static inline uint64_t qrk_hash(const uint8_t *key, size_t len) {
	uint64_t h = UINT64_C(0x9e3779b97f4a7c15) ^ len;
	size_t i = 0;
	for (; i + 8 <= len; i += 8) {
		uint64_t w;
		memcpy(&w, key + i, 8);
		h = (h ^ w) * UINT64_C(0xbf58476d1ce4e5b9);
		h ^= h >> 31;
	}
	const size_t r = len - i;
	uint64_t w = 0;
	if (r >= 4) {
		uint32_t a, b;
		memcpy(&a, key + i, 4);
		memcpy(&b, key + len - 4, 4);
		w = (uint64_t)a << 32 | b;
	} else if (r > 0) {
		w = (uint64_t)key[i] << 16 | (uint64_t)key[i + r / 2] << 8 | key[len - 1];
	}
	h = (h ^ w) * UINT64_C(0x94d049bb133111eb);
	h ^= h >> 29;
	h *= UINT64_C(0xbf58476d1ce4e5b9);
	return h ^ (h >> 32);
}

// Identifier of the key through the index, or QRK_NONE when it is not stored.
static inline uint64_t qrk_find(const qrk_index &ix, uint64_t h, const char *key, size_t len) {
	if (ix.slots == nullptr)
		return QRK_NONE;
	for (uint64_t i = h & ix.mask;; i = (i + 1) & ix.mask) {
		const qrk_index::slot &sl = ix.slots[i];
		if (sl.leaf == nullptr)
			return QRK_NONE;
		if (sl.hash == h) {
			const leaf_t *leaf = (const leaf_t *)sl.leaf;
			if (leaf->key[len] == '\0' && memcmp(leaf->key, key, len) == 0)
				return leaf->id;
		}
	}
}

static void qrk_index_put(qrk_index &ix, uint64_t h, const leaf_t *leaf) {
	for (uint64_t i = h & ix.mask;; i = (i + 1) & ix.mask) {
		if (ix.slots[i].leaf == nullptr) {
			ix.slots[i].hash = h;
			ix.slots[i].leaf = leaf;
			return;
		}
	}
}

// Keeps the index at most half full, so probes stay short.
static void qrk_index_add(qrk_index &ix, uint64_t h, const leaf_t *leaf) {
	if (xmul(xadd(ix.used, 1), 2) > ix.mask + 1 || ix.slots == nullptr) {
		const uint64_t cap = ix.slots == nullptr ? 256 : xmul(ix.mask + 1, 2);
		qrk_index::slot *old = ix.slots;
		const uint64_t oldcap = old == nullptr ? 0 : ix.mask + 1;
		ix.slots = (qrk_index::slot *)xmalloc(xmul(cap, sizeof(qrk_index::slot)));
		memset(ix.slots, 0, cap * sizeof(qrk_index::slot));
		ix.mask = cap - 1;
		for (uint64_t i = 0; i < oldcap; i++)
			if (old[i].leaf != nullptr)
				qrk_index_put(ix, old[i].hash, (const leaf_t *)old[i].leaf);
		xfree(old);
	}
	qrk_index_put(ix, h, leaf);
	ix.used++;
}

// The index of every stored key made at once, as large as adding them one by one leaves it.
static void qrk_index_all(qrk_index &ix, leaf_t *const *leafs, uint64_t count) {
	uint64_t cap = 256;
	while (xmul(count, 2) > cap)
		cap = xmul(cap, 2);
	ix.slots = (qrk_index::slot *)xmalloc(xmul(cap, sizeof(qrk_index::slot)));
	memset(ix.slots, 0, cap * sizeof(qrk_index::slot));
	ix.mask = cap - 1;
	ix.used = count;
	for (uint64_t id = 0; id < count; id++) {
		const char *key = leafs[id]->key;
		qrk_index_put(ix, qrk_hash((const uint8_t *)key, strlen(key)), leafs[id]);
	}
}

// Leaves are 8-aligned, so the low bit of a reference is free for the tag.
static inline bool qrk_isleaf(const void *ref) {
	return ((uintptr_t)ref & 1) != 0;
}
static inline leaf_t *qrk_leaf(const void *ref) {
	return (leaf_t *)((uintptr_t)ref - 1);
}
static inline void *qrk_tag(leaf_t *leaf) {
	return (void *)((uintptr_t)leaf + 1);
}

// Side of a node taken by a key: 1 when the key's byte has the critical bit.
static inline int qrk_dir(const node_t *node, const uint8_t *key, size_t len) {
	const uint8_t c = node->pos < len ? key[node->pos] : 0;
	return (1 + (node->byte | c)) >> 8;
}

static leaf_t *qrk_newleaf(qrk_t *qrk, uint64_t id, const char *key, size_t len) {
	leaf_t *leaf = (leaf_t *)qrk_of(qrk)->leaves.take(xadd(sizeof(leaf_t), xadd(len, 1)));
	leaf->id = id;
	memcpy(leaf->key, key, len);
	leaf->key[len] = '\0';
	return leaf;
}


// A table's record: {uint64 id; uint32 len; char key[len]; '\0'}, 8-aligned.
constexpr uint64_t kRecHead = 12;

inline uint64_t qrk_recsize(uint64_t len) {
	return xadd(xadd(kRecHead, len), 8) & ~UINT64_C(7);
}

[[noreturn]] static void qrk_damaged() {
	fatal("invalid model image: damaged vocabulary");
}

// The length of the record at offset at, checked to lie in the table with its terminator.
static inline uint32_t qrk_reclen(const qrk_table &tab, uint64_t at) {
	if (at % 8 != 0 || tab.keysz <= kRecHead || at > tab.keysz - kRecHead - 1)
		qrk_damaged();
	uint32_t len;
	memcpy(&len, tab.keys + at + 8, 4);
	if (len > tab.keysz - at - kRecHead - 1)
		qrk_damaged();
	return len;
}

// Identifier of the key through a table, or QRK_NONE when it is not stored.
static inline uint64_t qrk_tabfind(const qrk_table &tab, uint64_t h, const char *key, size_t len) {
	const uint64_t mask = tab.nslot - 1;
	const uint64_t tag = h >> 32;
	// Every slot at most once, should a damaged table have none empty.
	for (uint64_t i = h & mask, n = 0; n <= mask; i = (i + 1) & mask, n++) {
		const uint64_t s = tab.slots[i];
		if (s == 0)
			return QRK_NONE;
		if (s >> 32 != tag)
			continue;
		const uint64_t at = ((s & 0xFFFFFFFF) - 1) * 8;
		if (qrk_reclen(tab, at) != len || memcmp(tab.keys + at + kRecHead, key, len) != 0)
			continue;
		uint64_t id;
		memcpy(&id, tab.keys + at, 8);
		// The record must be its identifier's own: the key read back for it is this one.
		if (id >= tab.count || tab.offs[id] != at)
			qrk_damaged();
		return id;
	}
	return QRK_NONE;
}

static const char *qrk_tabkey(const qrk_table &tab, uint64_t id) {
	const uint64_t at = tab.offs[id];
	const uint32_t len = qrk_reclen(tab, at);
	const char *key = tab.keys + at + kRecHead;
	if (key[len] != '\0')
		qrk_damaged();
	return key;
}

qrk_t *qrk_new(void) {
	qrk_full *full = new (xmalloc(sizeof(qrk_full))) qrk_full();
	qrk_t *qrk = &full->pub;
	qrk->root = NULL;
	qrk->size = 128;
	qrk->leafs = (leaf_t **)xmalloc(xmul(qrk->size, sizeof(leaf_t *)));
	qrk->lock = false;
	qrk->count = 0;
	return qrk;
}

void qrk_free(qrk_t *qrk) {
	if (qrk == NULL)
		return;
	xfree(qrk->leafs);
	qrk_full *full = qrk_of(qrk);
	full->~qrk_full();
	xfree(full);
}

// A new identifier for a key known to be absent: its leaf, its entry in leafs
// and in the index; the tree is left to qrk_settle.
static leaf_t *qrk_add(qrk_t *qrk, uint64_t h, const char *key, size_t len) {
	const uint64_t id = qrk->count;
	if (id == qrk->size) {
		const uint64_t size = xmul(qrk->size, 14) / 10;
		qrk->leafs = (leaf_t **)xrealloc(qrk->leafs, xmul(size, sizeof(leaf_t *)));
		qrk->size = size;
	}
	leaf_t *leaf = qrk_newleaf(qrk, id, key, len);
	qrk_index_add(qrk_of(qrk)->index, h, leaf);
	qrk->leafs[id] = leaf;
	qrk->count++;
	return leaf;
}

// Puts a leaf whose key the tree does not hold yet into the tree.
static void qrk_treeput(qrk_t *qrk, leaf_t *leaf) {
	if (qrk->root == NULL) {
		qrk->root = qrk_tag(leaf);
		return;
	}
	const uint8_t *k = (const uint8_t *)leaf->key;
	const size_t len = strlen(leaf->key);
	// Walk to the best match: the stored key that shares the longest prefix.
	const void *ref = qrk->root;
	while (!qrk_isleaf(ref)) {
		const node_t *node = (const node_t *)ref;
		ref = node->child[qrk_dir(node, k, len)];
	}
	const uint8_t *b = (const uint8_t *)qrk_leaf(ref)->key;
	size_t p = 0;
	while (p < len && k[p] == b[p])
		p++;
	uint32_t diff = p == len ? b[p] : (uint32_t)(k[p] ^ b[p]);
	while (diff & (diff - 1))
		diff &= diff - 1;
	const uint8_t nbyte = (uint8_t)(diff ^ 255);
	const int s = (1 + (nbyte | b[p])) >> 8;
	node_t *node = (node_t *)qrk_of(qrk)->nodes.take(sizeof(node_t));
	node->pos = (uint32_t)p;
	node->byte = nbyte;
	node->child[1 - s] = qrk_tag(leaf);
	// Nodes along a path test strictly later bits, so the new node goes above
	// the first one that tests a later bit than its own.
	void **where = &qrk->root;
	for (;;) {
		void *cur = *where;
		if (qrk_isleaf(cur))
			break;
		node_t *n = (node_t *)cur;
		if (n->pos > p || (n->pos == p && n->byte > nbyte))
			break;
		where = &n->child[qrk_dir(n, k, len)];
	}
	node->child[s] = *where;
	*where = node;
}

// Brings the tree up to date with every identifier.
static void qrk_settle(qrk_t *qrk) {
	qrk_full *full = qrk_of(qrk);
	for (; full->intree < qrk->count; full->intree++)
		qrk_treeput(qrk, qrk->leafs[full->intree]);
}

uint64_t qrk_str2id(qrk_t *qrk, const char *key) {
	if (qrk_of(qrk)->packed)
		qrk_unpack(qrk);
	const size_t len = strlen(key);
	const uint64_t h = qrk_hash((const uint8_t *)key, len);
	if (qrk->leafs == NULL)
		return qrk_tabfind(qrk_of(qrk)->tab, h, key, len);
	const uint64_t known = qrk_find(qrk_of(qrk)->index, h, key, len);
	if (known != QRK_NONE || qrk->lock)
		return known;
	qrk_settle(qrk);
	leaf_t *leaf = qrk_add(qrk, h, key, len);
	qrk_treeput(qrk, leaf);
	qrk_of(qrk)->intree = qrk->count;
	return leaf->id;
}

} // extern "C"

// Lookups without insertion for a group of keys: the hashes are computed and
// their slots prefetched first, so the group's cache misses overlap.
void qrk_findmany(const qrk_t *qrk, const char *const *keys, const size_t *lens, uint64_t *ids,
                  uint32_t n) {
	if (qrk_of(const_cast<qrk_t *>(qrk))->packed)
		qrk_unpack(const_cast<qrk_t *>(qrk));
	const qrk_full *full = qrk_of(const_cast<qrk_t *>(qrk));
	const qrk_index &ix = full->index;
	const qrk_table &tab = full->tab;
	const bool view = qrk->leafs == NULL;
	constexpr uint32_t group = 32;
	uint64_t h[group];
	for (uint32_t base = 0; base < n; base += group) {
		const uint32_t m = n - base < group ? n - base : group;
		for (uint32_t i = 0; i < m; i++) {
			h[i] = qrk_hash((const uint8_t *)keys[base + i], lens[base + i]);
			if (view)
				xvm_prefetch(&tab.slots[h[i] & (tab.nslot - 1)]);
			else if (ix.slots != nullptr)
				xvm_prefetch(&ix.slots[h[i] & ix.mask]);
		}
		for (uint32_t i = 0; i < m; i++)
			ids[base + i] = view ? qrk_tabfind(tab, h[i], keys[base + i], lens[base + i])
			                     : qrk_find(ix, h[i], keys[base + i], lens[base + i]);
	}
}

uint64_t qrk_append(qrk_t *qrk, const char *key, size_t len) {
	if (qrk_of(qrk)->packed)
		qrk_unpack(qrk);
	const uint64_t h = qrk_hash((const uint8_t *)key, len);
	if (qrk->leafs == NULL)
		return qrk_tabfind(qrk_of(qrk)->tab, h, key, len);
	const uint64_t known = qrk_find(qrk_of(qrk)->index, h, key, len);
	if (known != QRK_NONE || qrk->lock)
		return known;
	return qrk_add(qrk, h, key, len)->id;
}

extern "C" {

const char *qrk_id2str(const qrk_t *qrk, uint64_t id) {
	if (id >= qrk->count)
		fatal("invalid identifier");
	if (qrk->leafs == NULL)
		return qrk_tabkey(qrk_of(const_cast<qrk_t *>(qrk))->tab, id);
	return qrk->leafs[id]->key;
}

uint64_t qrk_count(const qrk_t *qrk) {
	return qrk->count;
}

bool qrk_lock(qrk_t *qrk, bool lock) {
	const bool old = qrk->lock;
	qrk->lock = lock || qrk->leafs == NULL;
	return old;
}

} // extern "C"

extern "C" {

void qrk_pack(qrk_t *qrk) {
	qrk_full *full = qrk_of(qrk);
	if (qrk->leafs == NULL || full->packed)
		return;
	full->nodes.clear();
	qrk->root = NULL;
	full->intree = 0;
	xfree(full->index.slots);
	full->index.slots = nullptr;
	full->index.mask = 0;
	full->index.used = 0;
	full->packed = true;
}

void qrk_unpack(qrk_t *qrk) {
	qrk_full *full = qrk_of(qrk);
	if (!full->packed)
		return;
	qrk_index_all(full->index, qrk->leafs, qrk->count);
	full->packed = false;
}

} // extern "C"

void qrk_tabulate(const qrk_t *qrk, std::vector<uint64_t> &keys, std::vector<uint64_t> &offs,
                  std::vector<uint64_t> &slots) {
	const uint64_t count = qrk->count;
	offs.assign(count, 0);
	uint64_t size = 0;
	for (uint64_t id = 0; id < count; id++) {
		offs[id] = size;
		size = xadd(size, qrk_recsize(strlen(qrk_id2str(qrk, id))));
	}
	// A slot keeps the offset in words in 32 bits.
	if (size / 8 >= UINT32_MAX)
		fatal("vocabulary too large for a model image");
	keys.assign(size / 8, 0);
	char *blob = (char *)keys.data();
	uint64_t nslot = 8;
	while (nslot < xmul(count, 2))
		nslot = xmul(nslot, 2);
	slots.assign(nslot, 0);
	for (uint64_t id = 0; id < count; id++) {
		const char *key = qrk_id2str(qrk, id);
		const size_t len = strlen(key);
		char *rec = blob + offs[id];
		const uint32_t len32 = (uint32_t)len;
		memcpy(rec, &id, 8);
		memcpy(rec + 8, &len32, 4);
		memcpy(rec + kRecHead, key, len);
		const uint64_t h = qrk_hash((const uint8_t *)key, len);
		uint64_t i = h & (nslot - 1);
		while (slots[i] != 0)
			i = (i + 1) & (nslot - 1);
		slots[i] = (h >> 32) << 32 | (offs[id] / 8 + 1);
	}
}

qrk_t *qrk_view(const qrk_table &tab) {
	// Every record takes 16 bytes at least: the checks of qrk_reclen cannot wrap.
	if (tab.nslot == 0 || (tab.nslot & (tab.nslot - 1)) != 0 || tab.keysz % 8 != 0 ||
	    tab.keysz / 16 < tab.count || tab.keysz / 8 > UINT32_MAX)
		return NULL;
	// The writer leaves at least half of the slots empty; a table without an empty one
	// would make every lookup of an unknown key scan all of it.
	if (tab.nslot / 2 < tab.count)
		return NULL;
	uint64_t taken = 0;
	for (uint64_t i = 0; i < tab.nslot; i++)
		taken += tab.slots[i] != 0;
	if (taken == tab.nslot)
		return NULL;
	qrk_full *full = new (xmalloc(sizeof(qrk_full))) qrk_full();
	full->tab = tab;
	qrk_t *qrk = &full->pub;
	qrk->root = NULL;
	qrk->leafs = NULL;
	qrk->lock = true;
	qrk->count = tab.count;
	qrk->size = tab.count;
	return qrk;
}

uint64_t qrk_hashprobe() {
	static const char probe[] = "tarvik vocabulary hash";
	return qrk_hash((const uint8_t *)probe, sizeof(probe) - 1);
}
