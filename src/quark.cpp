// Quark database: a crit-bit tree over the keys plus an array from identifier to leaf.
#include "quark.h"

#include <string.h>

#include <memory>
#include <new>
#include <vector>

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
	~qrk_arena() {
		for (char *b : blocks)
			xfree(b);
	}
};

// The record handed out is the first member of this one.
struct qrk_full {
	qrk_t pub;
	qrk_arena nodes;
	qrk_arena leaves;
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
	memcpy(leaf->key, key, len + 1);
	return leaf;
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

uint64_t qrk_str2id(qrk_t *qrk, const char *key) {
	const uint8_t *k = (const uint8_t *)key;
	const size_t len = strlen(key);
	if (qrk->root == NULL) {
		if (qrk->lock)
			return QRK_NONE;
		leaf_t *leaf = qrk_newleaf(qrk, 0, key, len);
		qrk->root = qrk_tag(leaf);
		qrk->leafs[0] = leaf;
		qrk->count = 1;
		return 0;
	}
	// Walk to the best match: the only stored key that can equal this one.
	const void *ref = qrk->root;
	while (!qrk_isleaf(ref)) {
		const node_t *node = (const node_t *)ref;
		ref = node->child[qrk_dir(node, k, len)];
	}
	const leaf_t *best = qrk_leaf(ref);
	const uint8_t *b = (const uint8_t *)best->key;
	size_t p = 0;
	while (p < len && k[p] == b[p])
		p++;
	uint32_t diff;
	if (p == len) {
		if (b[p] == 0)
			return best->id;
		diff = b[p];
	} else {
		diff = k[p] ^ b[p];
	}
	if (qrk->lock)
		return QRK_NONE;
	while (diff & (diff - 1))
		diff &= diff - 1;
	const uint8_t nbyte = (uint8_t)(diff ^ 255);
	const int s = (1 + (nbyte | b[p])) >> 8;

	const uint64_t id = qrk->count;
	leaf_t *leaf = qrk_newleaf(qrk, id, key, len);
	qrk->count++;
	node_t *node = (node_t *)qrk_of(qrk)->nodes.take(sizeof(node_t));
	node->pos = (uint32_t)p;
	node->byte = nbyte;
	node->child[1 - s] = qrk_tag(leaf);
	if (id == qrk->size) {
		qrk->size = xmul(qrk->size, 14) / 10;
		qrk->leafs = (leaf_t **)xrealloc(qrk->leafs, xmul(qrk->size, sizeof(leaf_t *)));
	}
	qrk->leafs[id] = leaf;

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
	return id;
}

} // extern "C"

// A tree walk is a chain of dependent loads, nearly all cache misses on a
// large vocabulary. Walking a group of keys in lock step keeps one load of
// each walk in flight at once, which hides most of that latency.
void qrk_findmany(const qrk_t *qrk, const char *const *keys, const size_t *lens, uint64_t *ids,
                  uint32_t n) {
	constexpr uint32_t group = 32;
	for (uint32_t base = 0; base < n; base += group) {
		const uint32_t m = n - base < group ? n - base : group;
		const void *ref[group];
		for (uint32_t i = 0; i < m; i++)
			ref[i] = qrk->root;
		if (qrk->root == NULL) {
			for (uint32_t i = 0; i < m; i++)
				ids[base + i] = QRK_NONE;
			continue;
		}
		for (bool busy = true; busy;) {
			busy = false;
			for (uint32_t i = 0; i < m; i++) {
				if (qrk_isleaf(ref[i]))
					continue;
				const node_t *node = (const node_t *)ref[i];
				const uint8_t *k = (const uint8_t *)keys[base + i];
				ref[i] = node->child[qrk_dir(node, k, lens[base + i])];
				__builtin_prefetch((const char *)ref[i] - qrk_isleaf(ref[i]));
				busy = true;
			}
		}
		for (uint32_t i = 0; i < m; i++) {
			const leaf_t *best = qrk_leaf(ref[i]);
			const uint8_t *k = (const uint8_t *)keys[base + i];
			const uint8_t *b = (const uint8_t *)best->key;
			const size_t len = lens[base + i];
			size_t p = 0;
			while (p < len && k[p] == b[p])
				p++;
			ids[base + i] = (p == len && b[p] == 0) ? best->id : QRK_NONE;
		}
	}
}

extern "C" {

const char *qrk_id2str(const qrk_t *qrk, uint64_t id) {
	if (id >= qrk->count)
		fatal("invalid identifier");
	return qrk->leafs[id]->key;
}

uint64_t qrk_count(const qrk_t *qrk) {
	return qrk->count;
}

bool qrk_lock(qrk_t *qrk, bool lock) {
	const bool old = qrk->lock;
	qrk->lock = lock;
	return old;
}

void qrk_save(const qrk_t *qrk, iol_t *iol) {
	if (iol->print_cb(iol->out, "#qrk#%llu\n", (unsigned long long)qrk->count) < 0)
		pfatal("cannot write to file");
	for (uint64_t i = 0; i < qrk->count; i++)
		ns_writestr(iol, qrk->leafs[i]->key);
}

void qrk_load(qrk_t *qrk, iol_t *iol) {
	char *line = iol->gets_cb(iol->in);
	unsigned long long cnt = 0;
	if (line == NULL || sscanf(line, "#qrk#%llu\n", &cnt) != 1) {
		xfree(line);
		pfatal("invalid format");
	}
	xfree(line);
	// Nothing is reserved from the header's count: a damaged count then ends
	// with the error of the first missing line, not with a huge allocation.
	for (unsigned long long i = 0; i < cnt; i++) {
		std::unique_ptr<char, void (*)(void *)> key(ns_readstr(iol), xfree);
		qrk_str2id(qrk, key.get());
	}
}

} // extern "C"
