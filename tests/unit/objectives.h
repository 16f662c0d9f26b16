// Small objectives handed to the optimizers directly: f(x) returned, its gradient in g.
#pragma once

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace objectives {

using vec = std::vector<double>;
using objective_t = std::function<double(const double *x, double *g, uint64_t F)>;

// Sum of a[i]/2 (x[i] - c[i])^2: g = a (x - c).
inline objective_t quadratic(vec a, vec c) {
	return [a, c](const double *x, double *g, uint64_t F) {
		double fx = 0.0;
		for (uint64_t i = 0; i < F; i++) {
			g[i] = a[i] * (x[i] - c[i]);
			fx += a[i] / 2 * (x[i] - c[i]) * (x[i] - c[i]);
		}
		return fx;
	};
}

// Logistic loss sum_i log(1 + exp(-y_i x.z_i)) over 60 rows z_i of four features: a bias,
// two that tell the classes apart (with overlap), and pure noise.
inline objective_t logistic() {
	std::vector<vec> z;
	vec y;
	uint64_t r = 12345;
	auto rnd = [&r] {
		r = r * 6364136223846793005ull + 1442695040888963407ull;
		return (double)(r >> 11) / 9007199254740992.0 - 0.5;
	};
	for (int i = 0; i < 60; i++) {
		const double yi = i % 2 ? 1.0 : -1.0;
		z.push_back({1.0, yi * 0.3 + rnd(), -yi * 0.2 + rnd(), rnd()});
		y.push_back(yi);
	}
	return [z, y](const double *x, double *g, uint64_t F) {
		double fx = 0.0;
		std::fill(g, g + F, 0.0);
		for (size_t i = 0; i < z.size(); i++) {
			double m = 0.0;
			for (uint64_t f = 0; f < F; f++)
				m += z[i][f] * x[f];
			const double t = -y[i] * m;
			fx += t > 0 ? t + log1p(exp(-t)) : log1p(exp(t));
			const double p = 1.0 / (1.0 + exp(-t)); // d/dt log(1 + e^t)
			for (uint64_t f = 0; f < F; f++)
				g[f] += -y[i] * z[i][f] * p;
		}
		return fx;
	};
}

} // namespace objectives
