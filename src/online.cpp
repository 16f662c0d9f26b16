// Online trainers. Every epoch visits the training sequences in their order in the data, one
// update per sequence, all on the calling thread, so that a run gives the same model whatever
// the number of workers (which only evaluate at the end of each epoch).
//
// The perceptron, PA and AROW compare the sequence's labels y with its Viterbi labelling p
// under the current weights w and, when they differ, move w along d = phi(y) - phi(p), the
// difference of the two labellings' feature counts (a unigram feature counts its value):
//   perceptron  w += d
//   PA          w += tau d, with loss l = cost - w.d, cost = sqrt(wrong labels) (1 without
//               --error-sensitive), and tau = l / |d|^2 (PA), min(C, l / |d|^2) (PA-I),
//               l / (|d|^2 + 1 / (2C)) (PA-II)
//   AROW        s = S d, beta = 1 / (d.S.d + gamma), w += l beta s, S -= beta s^2, with the
//               diagonal covariance S starting at --variance and the loss of PA.
// The averaged weights are those of the direct average of w after every sequence seen,
// kept lazily: u += c tau d with c the number of sequences seen before, and the average
// is w - u / c.
//
// SGD with l2 minimises sum_i L_i(w) + rho2 / 2 |w|^2 one sequence at a time, the penalty
// shared evenly (lambda = rho2 / S per sequence), with the rate eta_t = eta0 / (1 + lambda
// eta0 t). The weights are w = a v: the penalty's shrinking of every weight only changes the
// scale a, and a step touches only the features of its sequence.
#include "online.h"

#include <errno.h>
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "decoder.h"
#include "gradient.h"
#include "score.h"
#include "space.h"
#include "vmath.h"

namespace {

using vec_t = xvm_ptr;

enum onl_kind { ONL_AP, ONL_PA, ONL_AROW, ONL_L2SGD };
const char *const onl_names[] = {"ap", "pa", "arow", "l2sgd"};

// The state of an online run, all of which a state file holds: the weights (in the model,
// or v for SGD), the second vector (u, the covariance S, or none), the number of sequences
// seen, the next sequence of the current epoch, and SGD's rate and scale.
struct onl_t {
	mdl_t *mdl;
	uit_run_t *run;
	const opt_t *opt;
	onl_kind kind;
	const spc_t *spc;
	uint64_t F;
	uint32_t Y;
	double *w;   // the model's weights
	vec_t vec;   // u (perceptron, PA), S (AROW), v (SGD)
	double init; // the value of vec before training
	uint32_t patype = 0;
	uint64_t c = 0;
	uint32_t pos = 0;
	double eta0 = 0.0, scale = 1.0;
	// The difference d of the current sequence: acc[f] for f in `touched`, acc being all 0
	// between sequences.
	vec_t acc;
	std::vector<uint8_t> mark;
	std::vector<uint64_t> touched;
	std::vector<uint32_t> out;
	bool average() const {
		return (kind == ONL_AP || kind == ONL_PA) && opt->online.averaging != 0;
	}
};

vec_t onl_vec(uint64_t F, double v) {
	vec_t res(xvm_new(F));
	for (uint64_t f = 0; f < F; f++)
		res[f] = v;
	return res;
}

// ---- State files ----------------------------------------------------------------------
// "#state#4#KIND#F#C#POS#ETA0#SCALE#CNT" then CNT lines "f w x" (SGD: "f v"), reals in
// hexadecimal; a feature without a line holds 0 and the initial value of the second vector.

bool onl_isdefault(double v, double def) {
	return v == def && signbit(v) == signbit(def);
}

bool onl_save(const onl_t &o, FILE *f) {
	c_locale cloc;
	const bool sgd = o.kind == ONL_L2SGD;
	const double *x = o.vec.get();
	uint64_t cnt = 0;
	for (uint64_t i = 0; i < o.F; i++)
		cnt += sgd ? !onl_isdefault(x[i], 0.0)
		           : !onl_isdefault(o.w[i], 0.0) || !onl_isdefault(x[i], o.init);
	bool ok = fprintf(f, "#state#4#%s#%llu#%llu#%u#%a#%a#%llu\n", onl_names[o.kind],
	                  (unsigned long long)o.F, (unsigned long long)o.c, o.pos, o.eta0, o.scale,
	                  (unsigned long long)cnt) >= 0;
	for (uint64_t i = 0; ok && i < o.F; i++) {
		if (sgd) {
			if (!onl_isdefault(x[i], 0.0))
				ok = fprintf(f, "%llu %a\n", (unsigned long long)i, x[i]) >= 0;
		} else if (!onl_isdefault(o.w[i], 0.0) || !onl_isdefault(x[i], o.init)) {
			ok = fprintf(f, "%llu %a %a\n", (unsigned long long)i, o.w[i], x[i]) >= 0;
		}
	}
	return ok;
}

void onl_load(onl_t &o, FILE *f, const char *path) {
	c_locale cloc;
	char kind[16];
	unsigned long long F, c, cnt;
	unsigned pos;
	double eta0, scale;
	if (fscanf(f, "#state#4#%15[a-z0-9]#%llu#%llu#%u#%la#%la#%llu\n", kind, &F, &c, &pos, &eta0,
	           &scale, &cnt) != 7)
		fatal("invalid state file");
	if (strcmp(kind, onl_names[o.kind]) != 0 || F != o.F)
		fatal("state is not compatible");
	const uint32_t S = o.run->train->nseq;
	if (pos > S || !std::isfinite(eta0) || !std::isfinite(scale) || !(scale > 0.0))
		fatal_at(path, 1, nullptr, "invalid state file");
	const bool sgd = o.kind == ONL_L2SGD;
	double *x = o.vec.get();
	for (uint64_t i = 0; i < o.F; i++) {
		o.w[i] = 0.0;
		x[i] = o.init;
	}
	for (unsigned long long n = 0; n < cnt; n++) {
		unsigned long long i;
		double a, b = 0.0;
		const int want = sgd ? 2 : 3;
		const int got = sgd ? fscanf(f, "%llu %la", &i, &a) : fscanf(f, "%llu %la %la", &i, &a, &b);
		if (got != want || i >= F)
			fatal_at(path, n + 2, nullptr, "invalid state file");
		if (!std::isfinite(a) || !std::isfinite(b) || (o.kind == ONL_AROW && !(b > 0.0)))
			fatal_at(path, n + 2, nullptr, "invalid state file");
		if (sgd) {
			x[i] = a;
		} else {
			o.w[i] = a;
			x[i] = b;
		}
	}
	// A weight the feature space does not keep stays 0, and so does its part of the average.
	if (o.spc != nullptr) {
		spc_clear(o.spc, o.mdl);
		if (o.kind != ONL_AROW) {
			std::swap(o.mdl->theta, x);
			spc_clear(o.spc, o.mdl);
			std::swap(o.mdl->theta, x);
		}
	}
	o.c = c;
	o.pos = pos;
	o.eta0 = eta0;
	o.scale = scale;
}

// ---- Perceptron, PA, AROW ---------------------------------------------------------------

// acc[f] += v for the feature at place `at` of o's block (bigram when bi), when kept.
inline void onl_add(onl_t &o, uint64_t obs, bool bi, uint64_t at, double v) {
	if (o.spc != nullptr && spc_find(o.spc, obs, bi, (uint32_t)at) == UINT64_MAX)
		return;
	const uint64_t f = (bi ? o.mdl->boff[obs] : o.mdl->uoff[obs]) + at;
	if (!o.mark[f]) {
		o.mark[f] = 1;
		o.touched.push_back(f);
	}
	o.acc[f] += v;
}

// Decodes seq and forms d; returns the number of wrongly labelled positions.
uint32_t onl_delta(onl_t &o, const seq_t *seq) {
	const uint32_t T = seq->len, Y = o.Y;
	uint32_t *p = o.out.data();
	tag_viterbi(o.mdl, seq, p, nullptr, nullptr);
	uint32_t err = 0;
	for (uint32_t t = 0; t < T; t++)
		err += seq->pos[t].lbl != p[t];
	if (err == 0)
		return 0;
	// Bigram weights play no part in a maxent model's scores.
	const bool bigram = o.mdl->type == 2;
	for (uint32_t t = 0; t < T; t++) {
		const pos_t *pos = &seq->pos[t];
		const uint32_t y = pos->lbl;
		if (y != p[t])
			for (uint32_t n = 0; n < pos->ucnt; n++) {
				const double v = sct_value(pos, n);
				onl_add(o, pos->uobs[n], false, y, v);
				onl_add(o, pos->uobs[n], false, p[t], -v);
			}
		if (!bigram || t == 0)
			continue;
		const uint32_t yp = seq->pos[t - 1].lbl;
		if (yp == p[t - 1] && y == p[t])
			continue;
		for (uint32_t n = 0; n < pos->bcnt; n++) {
			onl_add(o, pos->bobs[n], true, (uint64_t)yp * Y + y, 1.0);
			onl_add(o, pos->bobs[n], true, (uint64_t)p[t - 1] * Y + p[t], -1.0);
		}
	}
	return err;
}

void onl_clear(onl_t &o) {
	for (uint64_t f : o.touched) {
		o.acc[f] = 0.0;
		o.mark[f] = 0;
	}
	o.touched.clear();
}

// The update of one sequence; returns its part of the epoch's figure: 1 for a perceptron
// update, else the loss.
double onl_step(onl_t &o, const seq_t *seq) {
	const uint32_t err = onl_delta(o, seq);
	if (err == 0)
		return 0.0;
	const opt_t *opt = o.opt;
	double *w = o.w, *x = o.vec.get(), *acc = o.acc.get();
	double margin = 0.0, sq = 0.0;
	for (uint64_t f : o.touched) {
		margin += w[f] * acc[f];
		sq += o.kind == ONL_AROW ? x[f] * acc[f] * acc[f] : acc[f] * acc[f];
	}
	const double cost = opt->online.errsens != 0 ? sqrt((double)err) : 1.0;
	const double loss = cost - margin;
	double res = loss, tau = 1.0;
	if (o.kind == ONL_AP) {
		res = 1.0;
	} else if (o.kind == ONL_PA) {
		const double C = opt->online.c;
		const uint32_t type = o.patype;
		if (loss <= 0.0 || (type != 2 && sq == 0.0)) {
			onl_clear(o);
			return loss > 0.0 ? loss : 0.0;
		}
		tau = type == 0 ? loss / sq : type == 1 ? fmin(C, loss / sq) : loss / (sq + 1.0 / (2.0 * C));
	} else {
		if (loss <= 0.0) {
			onl_clear(o);
			return 0.0;
		}
		const double beta = 1.0 / (sq + opt->online.gamma);
		const double alpha = loss * beta;
		for (uint64_t f : o.touched) {
			const double s = x[f] * acc[f];
			w[f] += alpha * s;
			x[f] -= beta * s * s;
		}
		onl_clear(o);
		return res;
	}
	const bool avg = o.average();
	const double ct = (double)o.c * tau;
	for (uint64_t f : o.touched) {
		w[f] += tau * acc[f];
		if (avg)
			x[f] += ct * acc[f];
	}
	onl_clear(o);
	return res;
}

// theta = w - u / c, the average of w over the sequences seen.
void onl_putavg(onl_t &o) {
	if (!o.average() || o.c == 0)
		return;
	const double c = (double)o.c, *u = o.vec.get();
	for (uint64_t f = 0; f < o.F; f++)
		o.w[f] = o.w[f] - u[f] / c;
}

// ---- SGD with l2 ----------------------------------------------------------------------

constexpr uint64_t ONL_END = UINT64_MAX;

// The distinct unigram and bigram observations of every sequence, each list ended by
// ONL_END, all in one block.
struct onl_index {
	std::vector<uint64_t> lst;
	std::vector<uint64_t> at; // [2 s]: unigram list of s, [2 s + 1]: its bigram list
	onl_index(const mdl_t *mdl, const dat_t *dat) {
		std::vector<uint32_t> umark(mdl->nobs, UINT32_MAX), bmark(mdl->nobs, UINT32_MAX);
		at.resize(2 * (size_t)dat->nseq);
		for (uint32_t s = 0; s < dat->nseq; s++) {
			const seq_t *seq = dat->seq[s];
			at[2 * s] = lst.size();
			for (uint32_t t = 0; t < seq->len; t++)
				for (uint32_t n = 0; n < seq->pos[t].ucnt; n++) {
					const uint64_t o = seq->pos[t].uobs[n];
					if (umark[o] != s) {
						umark[o] = s;
						lst.push_back(o);
					}
				}
			lst.push_back(ONL_END);
			at[2 * s + 1] = lst.size();
			for (uint32_t t = 0; t < seq->len; t++)
				for (uint32_t n = 0; n < seq->pos[t].bcnt; n++) {
					const uint64_t o = seq->pos[t].bobs[n];
					if (bmark[o] != s) {
						bmark[o] = s;
						lst.push_back(o);
					}
				}
			lst.push_back(ONL_END);
		}
	}
	const uint64_t *uni(uint32_t s) const { return lst.data() + at[2 * s]; }
	const uint64_t *bi(uint32_t s) const { return lst.data() + at[2 * s + 1]; }
};

// Calls fn(f, kept) for every feature of the blocks of seq s's observations.
template <class Fn> void onl_feats(const onl_t &o, const onl_index &idx, uint32_t s, Fn fn) {
	const uint64_t Y = o.Y, YY = Y * Y;
	auto block = [&](uint64_t obs, bool bi, uint64_t base, uint64_t width) {
		if (o.spc == nullptr) {
			for (uint64_t d = 0; d < width; d++)
				fn(base + d, true);
			return;
		}
		uint64_t j = o.spc->first[2 * obs + bi];
		const uint64_t hi = o.spc->first[2 * obs + bi + 1];
		for (uint64_t d = 0; d < width; d++) {
			const bool kept = j < hi && o.spc->at[j] == d;
			j += kept;
			fn(base + d, kept);
		}
	};
	for (const uint64_t *p = idx.uni(s); *p != ONL_END; p++)
		block(*p, false, o.mdl->uoff[*p], Y);
	for (const uint64_t *p = idx.bi(s); *p != ONL_END; p++)
		block(*p, true, o.mdl->boff[*p], YY);
}

struct onl_sgd {
	onl_t &o;
	const onl_index &idx;
	vec_t g;
	grd_st_ptr st;
	double lambda;
	onl_sgd(onl_t &on, const onl_index &ix)
	    : o(on), idx(ix), g(onl_vec(on.F, 0.0)), st(grd_stnew(on.mdl, g.get())),
	      lambda(on.opt->rho2 / (double)on.run->train->nseq) {}

	// w at the features of sequence s, for its gradient.
	void put(uint32_t s) {
		const double *v = o.vec.get(), a = o.scale;
		onl_feats(o, idx, s, [&](uint64_t f, bool) { o.w[f] = a * v[f]; });
	}
	// The log-loss of sequence s at w; the gradient left in g when keep, else cleared.
	double loss(uint32_t s, bool keep) {
		put(s);
		st->lloss = 0.0;
		grd_dospl(st.get(), o.run->train->seq[s]);
		if (!keep)
			onl_feats(o, idx, s, [&](uint64_t f, bool) { g[f] = 0.0; });
		return st->lloss;
	}
	// One step at rate eta on sequence s; returns its loss before the step, or NaN when the
	// rate makes the penalty's shrinking factor not positive.
	double step(uint32_t s, double eta) {
		const double l = loss(s, true);
		const double shrink = 1.0 - eta * lambda;
		if (!(shrink > 0.0)) {
			onl_feats(o, idx, s, [&](uint64_t f, bool) { g[f] = 0.0; });
			return NAN;
		}
		o.scale *= shrink;
		double *v = o.vec.get();
		const double a = o.scale, r = eta / a;
		onl_feats(o, idx, s, [&](uint64_t f, bool kept) {
			if (kept)
				v[f] -= r * g[f];
			g[f] = 0.0;
		});
		// Far below 1 the scale would take the precision of v with it.
		if (a < 1e-9)
			rescale();
		return l;
	}
	void rescale() {
		double *v = o.vec.get();
		for (uint64_t f = 0; f < o.F; f++)
			v[f] *= o.scale;
		o.scale = 1.0;
	}
	// theta = a v everywhere; returns |w|^2.
	double putall() {
		const double *v = o.vec.get(), a = o.scale;
		double n2 = 0.0;
		for (uint64_t f = 0; f < o.F; f++) {
			o.w[f] = a * v[f];
			n2 += o.w[f] * o.w[f];
		}
		return n2;
	}
	double rate(uint64_t t) const {
		return o.eta0 / (1.0 + lambda * o.eta0 * (double)t);
	}
};

// The rate of the first step: from --calibration-eta, multiplied by --calibration-rate while
// one epoch over a sample of the training sequences lowers their objective, then divided
// below the start, until --calibration-candidates rates lowered it or
// --calibration-max-trials were tried; the rate that lowered it most is kept.
double onl_calibrate(onl_sgd &sgd) {
	onl_t &o = sgd.o;
	const opt_t *opt = o.opt;
	const uint32_t S = o.run->train->nseq;
	const uint32_t M = opt->online.samples < S ? opt->online.samples : S;
	std::vector<uint32_t> perm(S);
	for (uint32_t s = 0; s < S; s++)
		perm[s] = s;
	// A fixed seed: the same sample on every run.
	std::mt19937 rng;
	for (uint32_t s = 0; s < M; s++) {
		const uint32_t j = s + (uint32_t)(rng() % (S - s));
		std::swap(perm[s], perm[j]);
	}
	perm.resize(M);
	std::vector<uint32_t> smp(perm);
	// The sample's objective: its losses and its share of the penalty.
	auto objective = [&]() {
		const double n2 = sgd.putall();
		double f = 0.0;
		for (uint32_t s : smp)
			f += sgd.loss(s, false);
		return f + sgd.lambda * (double)M * n2 / 2.0;
	};
	vec_t v0(xvm_new(o.F));
	memcpy(v0.get(), o.vec.get(), o.F * sizeof(double));
	const double scale0 = o.scale;
	const double f0 = objective();
	info("    - Calibrate the learning rate\n");
	info("      initial loss: %.2f\n", f0);
	auto trial = [&](double eta) {
		memcpy(o.vec.get(), v0.get(), o.F * sizeof(double));
		o.scale = scale0;
		o.eta0 = eta;
		bool ok = true;
		for (uint32_t t = 0; t < M && ok && !o.run->stop; t++)
			ok = !std::isnan(sgd.step(smp[t], sgd.rate(t)));
		const double f = ok ? objective() : INFINITY;
		info("      eta=%g loss=%.2f\n", eta, f);
		return std::isfinite(f) ? f : INFINITY;
	};
	const double start = opt->online.eta, rate = opt->online.rate;
	double best = start, bestf = INFINITY;
	uint32_t found = 0, trials = 0;
	for (int dir = 0; dir < 2 && found == 0; dir++) {
		// Rates above the start that lowered the objective make smaller ones needless.
		double eta = dir == 0 ? start : start / rate;
		for (; found < opt->online.candidates && trials < opt->online.trials && !o.run->stop;
		     eta = dir == 0 ? eta * rate : eta / rate) {
			const double f = trial(eta);
			trials++;
			if (f < f0) {
				found++;
				if (f < bestf) {
					bestf = f;
					best = eta;
				}
			} else if (dir == 0) {
				// Upwards, a rate too large ends the search; downwards, a smaller one may do.
				break;
			}
		}
	}
	info("      best eta: %g\n", best);
	memcpy(o.vec.get(), v0.get(), o.F * sizeof(double));
	o.scale = scale0;
	return best;
}

// ---- The run ------------------------------------------------------------------------------

void onl_train(mdl_t *mdl, uit_run_t *run, onl_kind kind) {
	const opt_t *opt = mdl->opt;
	if (mdl->type == 1 && kind != ONL_L2SGD)
		fatal("algorithm '%s' not supported for training MEMM models", opt->algo);
	const dat_t *dat = run->train;
	const uint32_t S = dat->nseq;
	onl_t o{};
	o.mdl = mdl;
	o.run = run;
	o.opt = opt;
	o.kind = kind;
	o.spc = mdl->space;
	o.F = mdl->nftr;
	o.Y = mdl->nlbl;
	o.w = mdl->theta;
	for (uint32_t s = 0; s < S; s++)
		for (uint32_t t = 0; t < dat->seq[s]->len; t++)
			if (dat->seq[s]->pos[t].lbl >= o.Y)
				fatal("algorithm '%s' needs every label of the training data", opt->algo);
	// MIRA is PA-I.
	o.patype = strcmp(opt->algo, "MIRA") == 0 ? 1 : opt->online.patype;
	o.init = kind == ONL_AROW ? opt->online.variance : 0.0;
	o.vec = onl_vec(o.F, o.init);
	if (kind == ONL_L2SGD)
		memcpy(o.vec.get(), o.w, o.F * sizeof(double));
	else {
		o.acc = onl_vec(o.F, 0.0);
		o.mark.assign(o.F, 0);
		o.out.resize(dat->mlen);
	}
	iol_outfile sstate = uit_createstate(opt->sstate);
	if (opt->rstate != NULL) {
		file_ptr in(fopen(opt->rstate, "r"));
		if (!in)
			pfatal_file(opt->rstate, "failed to open input state file");
		onl_load(o, in.get(), opt->rstate);
	}
	std::unique_ptr<onl_index> idx;
	std::unique_ptr<onl_sgd> sgd;
	if (kind == ONL_L2SGD) {
		idx.reset(new onl_index(mdl, dat));
		sgd.reset(new onl_sgd(o, *idx));
		if (opt->rstate == NULL)
			o.eta0 = onl_calibrate(*sgd);
	}
	// The objective window of SGD: the last objwin epochs' objectives.
	const uint32_t W = opt->objwin;
	std::vector<double> past(W, 0.0);
	for (uint32_t k = 0; k < opt->maxiter && !run->stop; k++) {
		double fig = 0.0;
		for (; o.pos < S && !run->stop; o.pos++, o.c++) {
			if (kind != ONL_L2SGD) {
				fig += onl_step(o, dat->seq[o.pos]);
				continue;
			}
			const double l = sgd->step(o.pos, sgd->rate(o.c));
			if (std::isnan(l))
				fatal("training diverged: the learning rate is too large for --rho2");
			fig += l;
		}
		if (run->stop)
			break;
		o.pos = 0;
		bool go;
		if (kind == ONL_L2SGD) {
			fig += opt->rho2 * sgd->putall() / 2.0;
			go = uit_progress(mdl, run, k + 1, fig);
			if (go && k >= W && fabs(past[k % W] - fig) / past[k % W] < opt->stopeps) {
				uit_stopped(run, "objective window (change %.4g < %g)",
				            fabs(past[k % W] - fig) / past[k % W], opt->stopeps);
				go = false;
			}
			past[k % W] = fig;
		} else if (o.average()) {
			// Progress reads the averaged weights; w waits in acc, all 0 between sequences.
			double *keep = o.acc.get();
			memcpy(keep, o.w, o.F * sizeof(double));
			onl_putavg(o);
			go = uit_progress(mdl, run, k + 1, fig);
			memcpy(o.w, keep, o.F * sizeof(double));
			memset(keep, 0, o.F * sizeof(double));
		} else {
			go = uit_progress(mdl, run, k + 1, fig);
		}
		if (!go)
			break;
	}
	const bool early = uit_early(run);
	if (sstate && !early) {
		// A failure is kept for the end of the run: the model must still be saved.
		if (!onl_save(o, sstate.get()))
			iol_setfailed(errno);
		else if (!iol_commit(sstate.release()))
			iol_setfailed(errno);
	}
	if (kind == ONL_L2SGD)
		sgd->putall();
	else
		onl_putavg(o);
}

} // namespace

extern "C" {

void trn_ap(mdl_t *mdl, uit_run_t *run) {
	onl_train(mdl, run, ONL_AP);
}

void trn_pa(mdl_t *mdl, uit_run_t *run) {
	onl_train(mdl, run, ONL_PA);
}

void trn_arow(mdl_t *mdl, uit_run_t *run) {
	onl_train(mdl, run, ONL_AROW);
}

void trn_l2sgd(mdl_t *mdl, uit_run_t *run) {
	onl_train(mdl, run, ONL_L2SGD);
}

uint64_t onl_workbytes(void (*train)(mdl_t *, uit_run_t *), uint64_t F) {
	const uint64_t vec = xmul(F, sizeof(double));
	// SGD: v and the gradient; the others: the second vector, d, and its marks.
	if (train == trn_l2sgd)
		return xmul(vec, 2);
	return xadd(xmul(vec, 2), F);
}

} // extern "C"
