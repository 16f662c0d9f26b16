// Score tables, Viterbi and n-best decoding, and evaluation.
#include "decoder.h"

#include <math.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "evaluate.h"
#include "lattice.h"
#include "quark.h"
#include "reader.h"
#include "score.h"
#include "vmath.h"

namespace {

// Value of an empty n-best slot: the most negative finite double, so that
// filler-derived scores stay comparable with real ones.
constexpr double kFiller = -1.7976931348623157e308;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Scratch buffer from xmalloc that only grows; contents are not kept on growth.
template <typename T> struct Scratch {
	T *p = nullptr;
	uint64_t cap = 0;
	Scratch() = default;
	Scratch(const Scratch &) = delete;
	Scratch &operator=(const Scratch &) = delete;
	~Scratch() {
		xfree(p);
	}
	T *get(uint64_t n) {
		if (n > cap) {
			xfree(p);
			p = nullptr;
			cap = 0;
			p = static_cast<T *>(xmalloc(xmul(n, sizeof(T))));
			cap = n;
		}
		return p;
	}
};

// Aligned, padded table for the vector kernels; only grows.
struct Table {
	double *p = nullptr;
	uint64_t cap = 0;
	Table() = default;
	Table(const Table &) = delete;
	Table &operator=(const Table &) = delete;
	~Table() {
		xvm_free(p);
	}
	double *get(uint64_t n) {
		if (n > cap) {
			xvm_free(p);
			p = nullptr;
			cap = 0;
			p = xvm_new(n);
			cap = n;
		}
		return p;
	}
};

// Per-thread decoding memory, reused from one sequence to the next so that the
// steady state allocates nothing; it grows to the longest sequence seen.
struct Work {
	Table psi;              // [t][yp][y]
	Scratch<uint32_t> back; // [t][y] or [t][y*N + k]
	Scratch<double> cur;    // [y] or [y*N + k]
	Scratch<double> old;
	Scratch<double> lst;   // n-best candidates into one label, [yp*N + k]
	Scratch<uint32_t> ord; // n-best: heap of slots [N], then final candidates [Y*N]
	Scratch<uint32_t> pick; // n-best: final candidate of each path [N]
	Scratch<double> uni;   // unigram sums of one position, [y]
	Scratch<double> big;   // bigram sums of one position, [yp*Y + y]
	Scratch<uint32_t> out; // evaluation: best path
	Scratch<int64_t> bk;   // back-pointers of one position, as vector lanes
	Table lpsi;            // constrained decoding: the log-domain table decoded
	Table etab;            // forward-backward: exp of the log potentials, [t][yp][y]
	Scratch<double> fwd;   // forward-backward: alpha [t][y], beta [t][y], scale [t]
};
thread_local Work work;

// Bytes a decoder call needs for T positions, Y labels and N paths.
uint64_t decode_bytes(uint64_t T, uint64_t Y, uint64_t N) {
	uint64_t YY = xmul(Y, Y);
	uint64_t YN = xmul(Y, N);
	uint64_t b = xmul(xmul(T, YY), sizeof(double));
	b = xadd(b, xmul(xmul(T, YN), sizeof(uint32_t)));
	b = xadd(b, xmul(YN, 3 * sizeof(double) + sizeof(uint32_t)));
	b = xadd(b, xmul(N, sizeof(uint32_t)));
	b = xadd(b, xmul(YY, sizeof(double)));
	return b;
}

// psi[t][yp][y], sct_fill's table of plain scores.
void expsc_fill(const mdl_t *mdl, const seq_t *seq, double *psi) {
	const uint64_t Y = mdl->nlbl;
	sct_fill(mdl, seq, psi, work.uni.get(Y), work.big.get(xmul(Y, Y)), nullptr);
}

// One Viterbi step over the plain scores, from the scores cur of the previous
// position (copied to old): for every y and every predecessor yp in increasing
// order, v = old[yp] + e with e = u[yp*us + y] (+ b[yp*Y + y] when B), and
// where v > cur[y], cur[y] = v and bt[y] = yp; cur starts at -inf and bt at 0.
// The operations and comparisons of viterbi_fwd on the table sct_fill would
// have written, each run of lanes held in registers over yp (bk is their
// scratch row of back-pointers).
// With M, the constraints' table m[yp][y] (0 or -inf) is added to e last.
template <int N, bool B, bool M = false>
XVM_INLINE void lanes_vitstep(uint64_t Y, double *cur, double *old, const double *u, uint64_t us,
                              const double *b, int64_t *bk, uint32_t *bt,
                              const double *m = nullptr) {
	memcpy(old, cur, Y * sizeof(double));
	xvm_each<N>(0, Y, [&]<int K>(uint64_t y) XVM_INLINE_LAMBDA {
		using L = xvm_lanes<K>;
		typename L::vd c = L::set(kNegInf);
		typename L::vi k = L::seti(0);
		for (uint64_t yp = 0; yp < Y; yp++) {
			typename L::vd e = L::load(u + yp * us + y);
			if constexpr (B)
				e = e + L::load(b + yp * Y + y);
			if constexpr (M)
				e = e + L::load(m + yp * Y + y);
			const typename L::vd v = L::set(old[yp]) + e;
			const typename L::vi m = v > c;
			k = L::select(m, L::seti((int64_t)yp), k);
			c = L::select(m, v, c);
		}
		L::store(cur + y, c);
		memcpy(bk + y, &k, sizeof(k));
	});
	for (uint64_t y = 0; y < Y; y++)
		bt[y] = (uint32_t)bk[y];
}

// lanes_vitstep without bigram terms (e = u[y] for every yp) in O(Y) instead of
// O(Y*Y), for finite old and u, where rounding is monotone: with m = old[k] the
// first largest of old, max_yp fl(old[yp] + u[y]) = fl(m + u[y]), and the first
// yp reaching it is k unless an earlier one rounds to the same sum. Those all lie
// below m2, the largest of old before k, so only the y with fl(m2 + u[y]) equal
// to that sum have their predecessors scanned. False, with nothing changed, when
// a value is not finite.
bool unigram_vitstep(uint64_t Y, double *cur, double *old, const double *u, uint32_t *bt) {
	bool finite = true;
	for (uint64_t y = 0; y < Y; y++)
		finite &= std::isfinite(cur[y]) && std::isfinite(u[y]);
	if (!finite)
		return false;
	memcpy(old, cur, Y * sizeof(double));
	uint64_t k = 0;
	for (uint64_t yp = 1; yp < Y; yp++)
		if (old[yp] > old[k])
			k = yp;
	double m2 = kNegInf;
	for (uint64_t yp = 0; yp < k; yp++)
		m2 = old[yp] > m2 ? old[yp] : m2;
	const double m = old[k];
	for (uint64_t y = 0; y < Y; y++) {
		const double v = m + u[y];
		uint64_t at = k;
		if (k != 0 && m2 + u[y] == v)
			for (at = 0; !(old[at] + u[y] == v); at++) {
			}
		cur[y] = old[at] + u[y];
		bt[y] = (uint32_t)at;
	}
	return true;
}

// viterbi_fwd<0> over the scores of sct_fill, formed position by position
// instead of stored: the same values and decisions without a T*Y*Y table.
template <int N>
XVM_INLINE void viterbi_plain(const mdl_t *mdl, const seq_t *seq, uint32_t *back, double *cur,
                              double *old, double *uni, double *big, int64_t *bk) {
	const uint64_t Y = mdl->nlbl;
	sct_each<N>(mdl, seq, uni, big, nullptr,
	            [&](uint64_t t, const double *u, const double *b) XVM_INLINE_LAMBDA {
		            if (t == 0)
			            memcpy(cur, u, Y * sizeof(double));
		            else if (b == nullptr) {
			            if (!unigram_vitstep(Y, cur, old, u, back + t * Y))
				            lanes_vitstep<N, false>(Y, cur, old, u, 0, nullptr, bk,
				                                    back + t * Y);
		            } else
			            lanes_vitstep<N, true>(Y, cur, old, u, 0, b, bk, back + t * Y);
	            });
}

// viterbi_plain under constraints: the start table added at the first position, the
// transition table at every other one, the end table to the final scores.
template <int N>
XVM_INLINE void viterbi_plainc(const mdl_t *mdl, const cst_t *cst, const seq_t *seq,
                               uint32_t *back, double *cur, double *old, double *uni, double *big,
                               int64_t *bk) {
	const uint64_t Y = mdl->nlbl;
	const double *m = cst->trans;
	sct_each<N>(mdl, seq, uni, big, nullptr,
	            [&](uint64_t t, const double *u, const double *b) XVM_INLINE_LAMBDA {
		            if (t == 0)
			            for (uint64_t y = 0; y < Y; y++)
				            cur[y] = u[y] + cst->start[y];
		            else if (b == nullptr)
			            lanes_vitstep<N, false, true>(Y, cur, old, u, 0, nullptr, bk,
			                                          back + t * Y, m);
		            else
			            lanes_vitstep<N, true, true>(Y, cur, old, u, 0, b, bk, back + t * Y, m);
	            });
	for (uint64_t y = 0; y < Y; y++)
		cur[y] += cst->end[y];
}

// viterbi_fwd<0> over a table of plain scores, a row of lanes at a time.
template <int N>
XVM_INLINE void viterbi_table(const double *psi, uint64_t T, uint64_t Y, uint32_t *back,
                              double *cur, double *old, int64_t *bk) {
	const uint64_t YY = Y * Y;
	memcpy(cur, psi, Y * sizeof(double));
	for (uint64_t t = 1; t < T; t++)
		lanes_vitstep<N, false>(Y, cur, old, psi + t * YY, Y, nullptr, bk, back + t * Y);
}

// The best final label (the lowest among equals), then the path back from it.
void backtrack(const double *cur, const uint32_t *back, const double *psi, uint64_t T,
               uint64_t Y, uint32_t *out, double *sc, double *psc) {
	const uint64_t YY = Y * Y;
	uint64_t b = 0;
	for (uint64_t y = 1; y < Y; y++)
		if (cur[y] > cur[b])
			b = y;
	if (sc != nullptr)
		*sc = cur[b];
	for (uint64_t t = T; t > 0; t--) {
		const uint64_t yp = t > 1 ? back[(t - 1) * Y + b] : 0;
		out[t - 1] = (uint32_t)b;
		if (psc != nullptr)
			psc[t - 1] = psi[(t - 1) * YY + yp * Y + b];
		b = yp;
	}
}

// Fills the table with the producer the model and options call for, then
// imposes the given labels; returns the combination mode.
int scores(mdl_t *mdl, const seq_t *seq, double *psi) {
	int op;
	if (mdl->type == 1)
		op = tag_memmsc(mdl, seq, psi);
	else if (mdl->opt->lblpost)
		op = tag_postsc(mdl, seq, psi);
	else
		op = tag_expsc(mdl, seq, psi);
	if (mdl->opt->force)
		tag_forced(mdl, seq, psi, op);
	return op;
}

template <int OP> inline double extend(double s, double e) {
	return OP ? s * e : s + e;
}

// cur[y] = max_yp old[yp] (+|*) psi[t][yp][y], back[t][y] = the first yp reaching it.
// Walking yp outside y keeps the rows contiguous; each cell still sees its
// candidates in increasing yp with a strict comparison, so ties go to the lowest yp.
template <int OP>
void viterbi_fwd(const double *psi, uint64_t T, uint64_t Y, uint32_t *back, double *cur,
                 double *old) {
	const uint64_t YY = Y * Y;
	for (uint64_t y = 0; y < Y; y++)
		cur[y] = psi[y];
	for (uint64_t t = 1; t < T; t++) {
		for (uint64_t y = 0; y < Y; y++) {
			old[y] = cur[y];
			cur[y] = kNegInf;
		}
		uint32_t *bk = back + t * Y;
		for (uint64_t y = 0; y < Y; y++)
			bk[y] = 0;
		const double *row = psi + t * YY;
		for (uint64_t yp = 0; yp < Y; yp++) {
			const double o = old[yp];
			const double *e = row + yp * Y;
			for (uint64_t y = 0; y < Y; y++) {
				const double val = extend<OP>(o, e[y]);
				if (val > cur[y]) {
					cur[y] = val;
					bk[y] = (uint32_t)yp;
				}
			}
		}
	}
}

// Slot of the smallest kept candidate, the lowest among equals.
inline uint64_t min_slot(const double *lst, const uint32_t *bk, uint64_t N) {
	uint64_t idx = 0;
	for (uint64_t k = 1; k < N; k++)
		if (lst[bk[idx]] > lst[bk[k]])
			idx = k;
	return idx;
}

// Smaller of two kept slots a and b of bk: by candidate score, then lowest slot. This is
// the order in which min_slot finds its smallest slot, as long as no score is NaN.
struct slot_less {
	const double *lst;
	const uint32_t *bk;
	bool operator()(uint32_t a, uint32_t b) const {
		const double va = lst[bk[a]], vb = lst[bk[b]];
		return va < vb || (va == vb && a < b);
	}
};

// Restores the min-heap hp[0..N) under `less` below position i.
inline void sift_down(uint32_t *hp, uint64_t N, uint64_t i, const slot_less &less) {
	const uint32_t v = hp[i];
	for (;;) {
		uint64_t c = 2 * i + 1;
		if (c >= N)
			break;
		if (c + 1 < N && less(hp[c + 1], hp[c]))
			c++;
		if (!less(hp[c], v))
			break;
		hp[i] = hp[c];
		i = c;
	}
	hp[i] = v;
}

// Exact N-best list Viterbi: each cell [t][y] keeps the N best partial paths
// ending in it, back[t][y*N + k] pointing at slot yp*N + k' of position t-1.
// The kept slots of a cell are those of a replacement scan: the candidates
// yp*N + k in order, each replacing the smallest kept one (lowest slot among
// equals) when strictly greater. A heap of the slots finds that smallest one
// in O(log N); a cell with a NaN candidate, where comparisons are no order,
// runs the scan itself.
template <int OP>
void nbviterbi_fwd(const double *psi, uint64_t T, uint64_t Y, uint64_t N, uint32_t *back,
                   double *cur, double *old, double *lst, uint32_t *hp, double fill = kFiller) {
	const uint64_t YY = Y * Y, YN = Y * N;
	for (uint64_t y = 0; y < Y; y++) {
		cur[y * N] = psi[y];
		for (uint64_t k = 1; k < N; k++)
			cur[y * N + k] = fill;
	}
	for (uint64_t t = 1; t < T; t++) {
		for (uint64_t d = 0; d < YN; d++)
			old[d] = cur[d];
		const double *row = psi + t * YY;
		for (uint64_t y = 0; y < Y; y++) {
			bool nan = false;
			for (uint64_t yp = 0; yp < Y; yp++) {
				const double e = row[yp * Y + y];
				for (uint64_t k = 0; k < N; k++) {
					const double v = extend<OP>(old[yp * N + k], e);
					lst[yp * N + k] = v;
					nan |= v != v;
				}
			}
			uint32_t *bk = back + t * YN + y * N;
			for (uint64_t k = 0; k < N; k++)
				bk[k] = (uint32_t)k;
			if (nan) {
				// The smallest slot only changes with a replacement, so it
				// is searched again only then.
				uint64_t idx = min_slot(lst, bk, N);
				for (uint64_t i = N; i < YN; i++) {
					if (lst[i] > lst[bk[idx]]) {
						bk[idx] = (uint32_t)i;
						idx = min_slot(lst, bk, N);
					}
				}
			} else {
				const slot_less less{lst, bk};
				for (uint64_t k = 0; k < N; k++)
					hp[k] = (uint32_t)k;
				for (uint64_t k = N / 2; k-- > 0;)
					sift_down(hp, N, k, less);
				for (uint64_t i = N; i < YN; i++) {
					if (lst[i] > lst[bk[hp[0]]]) {
						bk[hp[0]] = (uint32_t)i;
						sift_down(hp, N, 0, less);
					}
				}
			}
			for (uint64_t k = 0; k < N; k++)
				cur[y * N + k] = lst[bk[k]];
		}
	}
}

// Final candidates d of the N paths, best first: what N passes of "take the
// first largest cur[d], then set it to the filler" pick, with their scores.
// Candidates above the filler come out by score, then lowest index; once they
// are used up the largest value left is the filler, so every later pass takes
// the lowest index holding it (a used candidate or an initial filler slot).
// With a NaN in cur the passes themselves are run.
void nbviterbi_pick(double *cur, uint64_t YN, uint64_t N, uint32_t *ord, uint32_t *pick,
                    double *score) {
	bool nan = false;
	uint64_t m = 0, low = YN;
	for (uint64_t d = 0; d < YN; d++) {
		const double v = cur[d];
		nan |= v != v;
		if (v > kFiller)
			ord[m++] = (uint32_t)d;
		else if (v == kFiller && low == YN)
			low = d;
	}
	if (nan) {
		for (uint64_t n = 0; n < N; n++) {
			uint64_t bst = 0;
			for (uint64_t d = 1; d < YN; d++)
				if (cur[d] > cur[bst])
					bst = d;
			pick[n] = (uint32_t)bst;
			score[n] = cur[bst];
			cur[bst] = kFiller;
		}
		return;
	}
	const uint64_t top = m < N ? m : N;
	std::partial_sort(ord, ord + top, ord + m, [cur](uint32_t a, uint32_t b) {
		return cur[a] > cur[b] || (cur[a] == cur[b] && a < b);
	});
	for (uint64_t n = 0; n < top; n++) {
		pick[n] = ord[n];
		score[n] = cur[ord[n]];
		if (ord[n] < low)
			low = ord[n];
	}
	for (uint64_t n = top; n < N; n++) {
		if (low == YN) {
			// Nothing at or above the filler: every value is -inf, and the
			// first pass takes index 0 with it.
			pick[n] = 0;
			score[n] = cur[0];
			low = 0;
			continue;
		}
		pick[n] = (uint32_t)low;
		score[n] = kFiller;
	}
}


// Path n of an n-best list, traced back from its final candidate bst into out[t][n], with
// its entries of psi into psc[t][n] when given.
void nbviterbi_trace(const double *psi, const uint32_t *back, uint64_t T, uint64_t Y, uint64_t NN,
                     uint64_t n, uint64_t bst, uint32_t *out, double *psc) {
	const uint64_t YY = Y * Y, YN = Y * NN;
	for (uint64_t t = T; t > 0; t--) {
		const uint64_t yp = t > 1 ? back[(t - 1) * YN + bst] / NN : 0;
		const uint64_t y = bst / NN;
		out[(t - 1) * NN + n] = (uint32_t)y;
		if (psc != nullptr)
			psc[(t - 1) * NN + n] = psi[(t - 1) * YY + yp * Y + y];
		if (t > 1)
			bst = back[(t - 1) * YN + bst];
	}
}

// ---- Constraints and probabilities ----------------------------------------------------

// Sets the entries of the log-domain table L that the constraints forbid to -inf: the
// labels that may not start at position 0, the pairs that may not follow each other, the
// labels that may not end at position T-1.
void cst_mask(const cst_t *cst, double *L, uint64_t T, uint64_t Y) {
	const uint64_t YY = Y * Y;
	for (uint64_t yp = 0; yp < Y; yp++)
		for (uint64_t y = 0; y < Y; y++)
			if (cst->start[y] != 0.0)
				L[yp * Y + y] = kNegInf;
	for (uint64_t t = 1; t < T; t++)
		for (uint64_t i = 0; i < YY; i++)
			if (cst->trans[i] != 0.0)
				L[t * YY + i] = kNegInf;
	for (uint64_t yp = 0; yp < Y; yp++)
		for (uint64_t y = 0; y < Y; y++)
			if (cst->end[y] != 0.0)
				L[(T - 1) * YY + yp * Y + y] = kNegInf;
}

// The log-domain table of the model's path distribution: plain scores for crf and maxent
// models, logs of the local probabilities for memm ones; masked by cst when given.
void log_potentials(mdl_t *mdl, const cst_t *cst, const seq_t *seq, double *L) {
	const uint64_t T = seq->len, Y = mdl->nlbl, n = xmul(T, xmul(Y, Y));
	if (mdl->type == 1) {
		tag_memmsc(mdl, seq, L);
		for (uint64_t i = 0; i < n; i++)
			L[i] = log(L[i]);
	} else {
		expsc_fill(mdl, seq, L);
	}
	if (cst != nullptr)
		cst_mask(cst, L, T, Y);
}

// Forward-backward over the log-domain table L: returns log Z, the log of the sum over
// every path of exp(sum of its entries), -inf when every path has a -inf entry; with marg,
// the posterior probability of each label at each position, [t][y]. Each position's
// entries are shifted by their largest finite value before exp, and alpha is rescaled to
// sum 1, so that neither overflows.
double fwdbwd(const double *L, uint64_t T, uint64_t Y, double *marg) {
	const uint64_t YY = Y * Y;
	double *E = work.etab.get(xmul(T, YY));
	double *alpha = work.fwd.get(xadd(xmul(xmul(T, Y), 2), T));
	double *beta = alpha + T * Y, *scale = beta + T * Y;
	double logz = 0.0;
	for (uint64_t t = 0; t < T; t++) {
		// Position 0 reads row 0 only: its rows are alike.
		const uint64_t rows = t == 0 ? Y : YY;
		const double *l = L + t * YY;
		double mx = kNegInf;
		for (uint64_t i = 0; i < rows; i++)
			mx = l[i] > mx ? l[i] : mx;
		if (mx == kNegInf)
			return kNegInf;
		double *e = E + t * YY;
		for (uint64_t i = 0; i < rows; i++)
			e[i] = exp(l[i] - mx);
		double *a = alpha + t * Y, s = 0.0;
		const double *pa = t == 0 ? nullptr : a - Y;
		for (uint64_t y = 0; y < Y; y++) {
			double v = 0.0;
			if (t == 0)
				v = e[y];
			else
				for (uint64_t yp = 0; yp < Y; yp++)
					v += pa[yp] * e[yp * Y + y];
			a[y] = v;
			s += v;
		}
		if (!(s > 0.0))
			return kNegInf;
		for (uint64_t y = 0; y < Y; y++)
			a[y] /= s;
		scale[t] = s;
		logz += mx + log(s);
	}
	if (marg == nullptr)
		return logz;
	for (uint64_t y = 0; y < Y; y++)
		beta[(T - 1) * Y + y] = 1.0;
	for (uint64_t t = T - 1; t > 0; t--) {
		const double *e = E + t * YY, *bn = beta + t * Y;
		double *b = beta + (t - 1) * Y;
		for (uint64_t yp = 0; yp < Y; yp++) {
			double v = 0.0;
			for (uint64_t y = 0; y < Y; y++)
				v += e[yp * Y + y] * bn[y];
			b[yp] = v / scale[t];
		}
	}
	for (uint64_t t = 0; t < T; t++) {
		double *m = marg + t * Y, z = 0.0;
		for (uint64_t y = 0; y < Y; y++) {
			m[y] = alpha[t * Y + y] * beta[t * Y + y];
			z += m[y];
		}
		for (uint64_t y = 0; y < Y; y++)
			m[y] /= z;
	}
	return logz;
}

// The constrained posteriors, as tag_cmarginals; false when no path is allowed.
bool cst_posteriors(mdl_t *mdl, const cst_t *cst, const seq_t *seq, double *marg) {
	const uint64_t T = seq->len, Y = mdl->nlbl;
	xneed(xmul(xmul(xmul(T, Y), Y), 2 * sizeof(double)));
	double *L = work.lpsi.get(xmul(T, xmul(Y, Y)));
	log_potentials(mdl, cst, seq, L);
	return fwdbwd(L, T, Y, marg) != kNegInf;
}

// The decoders' table under constraints: psi gets the producer's entries (position and
// path scores are reported from them) and op its mode; the table returned, to decode in
// the log domain, is psi itself (op 0) or the logs of its entries (op 1), masked. With
// posterior scoring the posteriors are those renormalised over the allowed paths.
const double *cst_scores(mdl_t *mdl, const cst_t *cst, const seq_t *seq, double *psi, int *op) {
	const uint64_t T = seq->len, Y = mdl->nlbl, YY = Y * Y, n = xmul(T, YY);
	if (mdl->type != 1 && mdl->opt->lblpost) {
		std::vector<double> m(xmul(T, Y));
		double *marg = m.data();
		if (!cst_posteriors(mdl, cst, seq, marg))
			for (uint64_t i = 0; i < T * Y; i++)
				marg[i] = 0.0;
		for (uint64_t t = 0; t < T; t++)
			for (uint64_t yp = 0; yp < Y; yp++)
				memcpy(psi + t * YY + yp * Y, marg + t * Y, Y * sizeof(double));
		*op = 1;
		if (mdl->opt->force)
			tag_forced(mdl, seq, psi, 1);
	} else {
		*op = scores(mdl, seq, psi);
	}
	double *L = psi;
	if (*op == 1) {
		L = work.lpsi.get(n);
		for (uint64_t i = 0; i < n; i++)
			L[i] = log(psi[i]);
	}
	if (cst != nullptr)
		cst_mask(cst, L, T, Y);
	return L;
}

// The score of the path y[t * stride] through the producer's table, combined in position
// order as the decoders combine it.
double path_score(const double *psi, uint64_t T, uint64_t Y, const uint32_t *y, uint64_t stride,
                  int op) {
	double s = psi[y[0]];
	for (uint64_t t = 1; t < T; t++) {
		const double e = psi[t * Y * Y + (uint64_t)y[(t - 1) * stride] * Y + y[t * stride]];
		s = op ? s * e : s + e;
	}
	return s;
}

thread_local Table margtab; // [t][yp][y] scores behind the marginals

} // namespace

extern "C" {

int tag_expsc(mdl_t *mdl, const seq_t *seq, double *vpsi) {
	expsc_fill(mdl, seq, vpsi);
	return 0;
}

int tag_memmsc(mdl_t *mdl, const seq_t *seq, double *vpsi) {
	const uint64_t T = seq->len, Y = mdl->nlbl;
	expsc_fill(mdl, seq, vpsi);
	xvm_expma(vpsi, vpsi, 0.0, xmul(T, xmul(Y, Y)));
	// Each row [t][yp] becomes the distribution of y given yp.
	for (uint64_t r = 0; r < T * Y; r++) {
		double *row = vpsi + r * Y;
		double z = 0.0;
		for (uint64_t y = 0; y < Y; y++)
			z += row[y];
		for (uint64_t y = 0; y < Y; y++)
			row[y] /= z;
	}
	return 1;
}

int tag_postsc(mdl_t *mdl, const seq_t *seq, double *vpsi) {
	const uint64_t T = seq->len, Y = mdl->nlbl;
	grd_st_ptr hold(grd_stnew(mdl, nullptr));
	grd_st_t *st = hold.get();
	st->first = 0;
	st->last = seq->len - 1;
	grd_stcheck(st, seq->len);
	if (mdl->opt->sparse) {
		grd_spdopsi(st, seq);
		grd_spfwdbwd(st, seq);
	} else {
		grd_fldopsi(st, seq);
		grd_flfwdbwd(st, seq);
	}
	// P(y at t) = unorm[t] * alpha[t][y] * beta[t][y], the same for every yp.
	for (uint64_t t = 0; t < T; t++) {
		const double *a = st->alpha + t * Y, *b = st->beta + t * Y;
		double *row = vpsi + t * Y * Y;
		for (uint64_t y = 0; y < Y; y++)
			row[y] = st->unorm[t] * (a[y] * b[y]);
		for (uint64_t yp = 1; yp < Y; yp++)
			for (uint64_t y = 0; y < Y; y++)
				row[yp * Y + y] = row[y];
	}
	return 1;
}

void tag_forced(mdl_t *mdl, const seq_t *seq, double *vpsi, int op) {
	const uint64_t T = seq->len, Y = mdl->nlbl, YY = Y * Y;
	const double v = op != 0 ? 0.0 : kNegInf;
	for (uint64_t t = 0; t < T; t++) {
		const uint32_t r = seq->pos[t].lbl;
		if (r == LBL_NONE)
			continue;
		for (uint64_t y = 0; y < Y; y++) {
			if (y == r)
				continue;
			// No path may hold another label at t, nor leave t from one.
			if (t > 0)
				for (uint64_t yp = 0; yp < Y; yp++)
					vpsi[t * YY + yp * Y + y] = v;
			if (t + 1 < T)
				for (uint64_t yn = 0; yn < Y; yn++)
					vpsi[(t + 1) * YY + y * Y + yn] = v;
		}
	}
	const uint32_t r = seq->pos[0].lbl;
	if (r != LBL_NONE)
		for (uint64_t y = 0; y < Y; y++)
			if (y != r)
				for (uint64_t yp = 0; yp < Y; yp++)
					vpsi[yp * Y + y] = v;
}

void tag_viterbi(mdl_t *mdl, const seq_t *seq, uint32_t *out, double *sc, double *psc) {
	const uint64_t T = seq->len, Y = mdl->nlbl, YY = Y * Y;
	// Plain scores with no table to report from are formed on the fly.
	const bool plain = psc == nullptr && mdl->type != 1 && !mdl->opt->lblpost && !mdl->opt->force;
	double *psi = nullptr;
	uint32_t *back;
	double *cur, *old;
	if (plain) {
		xneed(xadd(xmul(xmul(T, Y), sizeof(uint32_t)), xmul(xadd(YY, xmul(Y, 5)), 8)));
		back = work.back.get(xmul(T, Y));
		cur = work.cur.get(Y);
		old = work.old.get(Y);
		double *uni = work.uni.get(Y), *big = work.big.get(YY);
		int64_t *bk = work.bk.get(Y);
		xvm_dispatch([&]<int N>() XVM_INLINE_LAMBDA {
			viterbi_plain<N>(mdl, seq, back, cur, old, uni, big, bk);
		});
	} else {
		xneed(decode_bytes(T, Y, 1));
		psi = work.psi.get(xmul(T, YY));
		back = work.back.get(xmul(T, Y));
		cur = work.cur.get(Y);
		old = work.old.get(Y);
		const int op = scores(mdl, seq, psi);
		if (op == 1)
			viterbi_fwd<1>(psi, T, Y, back, cur, old);
		else
			viterbi_fwd<0>(psi, T, Y, back, cur, old);
	}
	backtrack(cur, back, psi, T, Y, out, sc, psc);
}

void tag_nbviterbi(mdl_t *mdl, const seq_t *seq, uint32_t N, uint32_t *out, double *sc,
                   double *psc) {
	const uint64_t T = seq->len, Y = mdl->nlbl, YY = Y * Y, NN = N;
	// Back-pointers hold slot indices below Y*N in 32 bits.
	if (xmul(Y, NN) > UINT64_C(0x100000000))
		fatal("out of memory");
	xneed(decode_bytes(T, Y, NN));
	const uint64_t YN = Y * NN;
	double *psi = work.psi.get(xmul(T, YY));
	uint32_t *back = work.back.get(xmul(T, YN));
	double *cur = work.cur.get(YN);
	double *old = work.old.get(YN);
	double *lst = work.lst.get(YN);
	uint32_t *ord = work.ord.get(YN);
	const int op = scores(mdl, seq, psi);
	if (op == 1)
		nbviterbi_fwd<1>(psi, T, Y, NN, back, cur, old, lst, ord);
	else
		nbviterbi_fwd<0>(psi, T, Y, NN, back, cur, old, lst, ord);
	uint32_t *pick = work.pick.get(NN);
	// The scores of the picks reuse the candidate list, no longer needed.
	double *score = lst;
	nbviterbi_pick(cur, YN, NN, ord, pick, score);
	for (uint64_t n = 0; n < NN; n++) {
		if (sc != nullptr)
			sc[n] = score[n];
		nbviterbi_trace(psi, back, T, Y, NN, n, pick[n], out, psc);
	}
}

void tag_marginals(mdl_t *mdl, const seq_t *seq, const uint32_t *out, double *marg) {
	const uint64_t T = seq->len, Y = mdl->nlbl, YY = Y * Y;
	if (mdl->type == 0) {
		for (uint64_t t = 0; t < T; t++) {
			const pos_t *pos = &seq->pos[t];
			double *m = marg + t * Y;
			for (uint64_t y = 0; y < Y; y++)
				m[y] = 0.0;
			for (uint32_t n = 0; n < pos->ucnt; n++) {
				const double *w = mdl->theta + mdl->uoff[pos->uobs[n]];
				if (pos->uval == nullptr) {
					for (uint64_t y = 0; y < Y; y++)
						m[y] += w[y];
					continue;
				}
				for (uint64_t y = 0; y < Y; y++)
					m[y] += w[y] * pos->uval[n];
			}
			double mx = m[0], z = 0.0;
			for (uint64_t y = 1; y < Y; y++)
				mx = m[y] > mx ? m[y] : mx;
			for (uint64_t y = 0; y < Y; y++) {
				m[y] = exp(m[y] - mx);
				z += m[y];
			}
			for (uint64_t y = 0; y < Y; y++)
				m[y] /= z;
		}
		return;
	}
	xneed(xmul(xmul(T, YY), sizeof(double)));
	double *psi = margtab.get(xmul(T, YY));
	if (mdl->type == 1)
		tag_memmsc(mdl, seq, psi);
	else
		tag_postsc(mdl, seq, psi);
	for (uint64_t t = 0; t < T; t++) {
		const uint64_t yp = mdl->type == 1 && t > 0 ? out[t - 1] : 0;
		memcpy(marg + t * Y, psi + t * YY + yp * Y, Y * sizeof(double));
	}
}

bool tag_cviterbi(mdl_t *mdl, const cst_t *cst, const seq_t *seq, uint32_t *out, double *sc,
                  double *psc) {
	if (cst == nullptr) {
		tag_viterbi(mdl, seq, out, sc, psc);
		return true;
	}
	const uint64_t T = seq->len, Y = mdl->nlbl, YY = Y * Y;
	const bool plain = psc == nullptr && mdl->type != 1 && !mdl->opt->lblpost && !mdl->opt->force;
	double best;
	if (plain) {
		xneed(xadd(xmul(xmul(T, Y), sizeof(uint32_t)), xmul(xadd(YY, xmul(Y, 5)), 8)));
		uint32_t *back = work.back.get(xmul(T, Y));
		double *cur = work.cur.get(Y), *old = work.old.get(Y);
		double *uni = work.uni.get(Y), *big = work.big.get(YY);
		int64_t *bk = work.bk.get(Y);
		xvm_dispatch([&]<int N>() XVM_INLINE_LAMBDA {
			viterbi_plainc<N>(mdl, cst, seq, back, cur, old, uni, big, bk);
		});
		backtrack(cur, back, nullptr, T, Y, out, &best, nullptr);
		if (sc != nullptr)
			*sc = best;
	} else {
		xneed(xadd(decode_bytes(T, Y, 1), xmul(xmul(T, YY), sizeof(double))));
		double *psi = work.psi.get(xmul(T, YY));
		uint32_t *back = work.back.get(xmul(T, Y));
		double *cur = work.cur.get(Y), *old = work.old.get(Y);
		int op;
		const double *L = cst_scores(mdl, cst, seq, psi, &op);
		viterbi_fwd<0>(L, T, Y, back, cur, old);
		backtrack(cur, back, psi, T, Y, out, &best, psc);
		if (sc != nullptr)
			*sc = op == 0 ? best : path_score(psi, T, Y, out, 1, op);
	}
	return best != kNegInf;
}

uint32_t tag_cnbviterbi(mdl_t *mdl, const cst_t *cst, const seq_t *seq, uint32_t N, uint32_t *out,
                        double *sc, double *psc) {
	const uint64_t T = seq->len, Y = mdl->nlbl, YY = Y * Y, NN = N;
	if (xmul(Y, NN) > UINT64_C(0x100000000))
		fatal("out of memory");
	xneed(xadd(decode_bytes(T, Y, NN), xmul(xmul(T, YY), sizeof(double))));
	const uint64_t YN = Y * NN;
	double *psi = work.psi.get(xmul(T, YY));
	uint32_t *back = work.back.get(xmul(T, YN));
	double *cur = work.cur.get(YN), *old = work.old.get(YN), *lst = work.lst.get(YN);
	uint32_t *ord = work.ord.get(YN);
	int op;
	const double *L = cst_scores(mdl, cst, seq, psi, &op);
	// Empty slots hold -inf, as forbidden paths do: a path is real when its score is not.
	nbviterbi_fwd<0>(L, T, Y, NN, back, cur, old, lst, ord, kNegInf);
	uint64_t m = 0;
	for (uint64_t d = 0; d < YN; d++)
		if (cur[d] > kNegInf)
			ord[m++] = (uint32_t)d;
	const uint64_t top = m < NN ? m : NN;
	std::partial_sort(ord, ord + top, ord + m, [cur](uint32_t a, uint32_t b) {
		return cur[a] > cur[b] || (cur[a] == cur[b] && a < b);
	});
	for (uint64_t n = 0; n < top; n++) {
		nbviterbi_trace(psi, back, T, Y, NN, n, ord[n], out, psc);
		if (sc != nullptr)
			sc[n] = op == 0 ? cur[ord[n]] : path_score(psi, T, Y, out + n, NN, op);
	}
	return (uint32_t)top;
}

bool tag_cmarginals(mdl_t *mdl, const cst_t *cst, const seq_t *seq, double *marg) {
	return cst_posteriors(mdl, cst, seq, marg);
}

double tag_logz(mdl_t *mdl, const cst_t *cst, const seq_t *seq, const uint32_t *out, uint32_t N,
                double *prob) {
	const uint64_t T = seq->len, Y = mdl->nlbl;
	xneed(xmul(xmul(xmul(T, Y), Y), 2 * sizeof(double)));
	double *L = work.lpsi.get(xmul(T, xmul(Y, Y)));
	log_potentials(mdl, cst, seq, L);
	const double logz = fwdbwd(L, T, Y, nullptr);
	for (uint64_t n = 0; out != nullptr && n < N; n++) {
		const double s = path_score(L, T, Y, out + n, N, 0);
		prob[n] = s == kNegInf ? 0.0 : exp(s - logz);
	}
	return logz;
}

uint64_t tag_workbytes(uint64_t T, uint64_t Y, uint64_t N) {
	return decode_bytes(T, Y, N);
}

void tag_evalseq(mdl_t *mdl, const seq_t *seq, const double *psi, eval_t *ev) {
	const uint64_t T = seq->len, Y = mdl->nlbl;
	uint32_t *out = work.out.get(T);
	// Memms and the labelling options decode other scores than the plain ones.
	if (mdl->type == 1 || mdl->opt->force || mdl->opt->lblpost)
		psi = nullptr;
	if (psi == nullptr) {
		tag_viterbi(mdl, seq, out, nullptr, nullptr);
	} else {
		xneed(xadd(xmul(xmul(T, Y), sizeof(uint32_t)), xmul(Y, 3 * 8)));
		uint32_t *back = work.back.get(xmul(T, Y));
		double *cur = work.cur.get(Y), *old = work.old.get(Y);
		int64_t *bk = work.bk.get(Y);
		xvm_dispatch([&]<int N>() XVM_INLINE_LAMBDA {
			viterbi_table<N>(psi, T, Y, back, cur, old, bk);
		});
		backtrack(cur, back, psi, T, Y, out, nullptr, nullptr);
	}
	// Unknown references count as errors here, unlike check mode.
	bool err = false;
	for (uint64_t t = 0; t < T; t++) {
		if (seq->pos[t].lbl != out[t]) {
			ev->terr++;
			err = true;
		}
	}
	ev->tcnt += T;
	ev->scnt++;
	if (err)
		ev->serr++;
}

void tag_evaladd(eval_t *ev, const eval_t *part) {
	ev->tcnt += part->tcnt;
	ev->terr += part->terr;
	ev->scnt += part->scnt;
	ev->serr += part->serr;
}

void tag_evalrates(const eval_t *ev, double *te, double *se) {
	*te = 100.0 * ev->terr / ev->tcnt;
	*se = 100.0 * ev->serr / ev->scnt;
}

void tag_evalsub(job_t *job, uint32_t id, uint32_t cnt, void *ud) {
	(void)id;
	(void)cnt;
	eval_t *ev = static_cast<eval_t *>(ud);
	ev->tcnt = ev->terr = ev->scnt = ev->serr = 0;
	uint32_t count, pos;
	while (mth_getjob(job, &count, &pos))
		for (uint32_t s = pos; s < pos + count; s++)
			tag_evalseq(ev->mdl, ev->dat->seq[s], nullptr, ev);
}

void tag_eval(mdl_t *mdl, const dat_t *dat, double *te, double *se) {
	eval_t all;
	tag_evalcount(mdl, dat, &all);
	tag_evalrates(&all, te, se);
}

void tag_evalcount(mdl_t *mdl, const dat_t *dat, eval_t *all) {
	const uint32_t W = mdl->opt->nthread;
	eval_t *evs = static_cast<eval_t *>(xmalloc(xmul(W, sizeof(eval_t))));
	void **ud = static_cast<void **>(xmalloc(xmul(W, sizeof(void *))));
	for (uint32_t w = 0; w < W; w++) {
		evs[w] = eval_t{mdl, dat, 0, 0, 0, 0};
		ud[w] = &evs[w];
	}
	mth_spawn(tag_evalsub, W, ud, dat->nseq, mdl->opt->jobsize);
	*all = eval_t{mdl, dat, 0, 0, 0, 0};
	for (uint32_t w = 0; w < W; w++)
		tag_evaladd(all, &evs[w]);
	xfree(ud);
	xfree(evs);
}

uint32_t tag_explain(const mdl_t *mdl, const seq_t *seq, uint32_t t, uint32_t yp, uint32_t y,
                     uint32_t K, tag_contrib_t *res) {
	const uint64_t Y = mdl->nlbl;
	const pos_t *pos = &seq->pos[t];
	uint32_t cnt = 0;
	for (uint32_t n = 0; n < pos->ucnt; n++) {
		const double w = mdl->theta[mdl->uoff[pos->uobs[n]] + y] * sct_value(pos, n);
		if (w != 0.0)
			res[cnt++] = tag_contrib_t{pos->uobs[n], 0, w};
	}
	std::stable_sort(res, res + cnt, [](const tag_contrib_t &a, const tag_contrib_t &b) {
		return fabs(a.w) > fabs(b.w);
	});
	cnt = cnt < K ? cnt : K;
	for (uint32_t n = 0; t > 0 && n < pos->bcnt; n++) {
		const double w = mdl->theta[mdl->boff[pos->bobs[n]] + (uint64_t)yp * Y + y];
		if (w != 0.0)
			res[cnt++] = tag_contrib_t{pos->bobs[n], 1, w};
	}
	return cnt;
}

} // extern "C"
