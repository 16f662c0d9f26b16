// Files and shell commands, for the tests that drive the command from outside.
#pragma once

#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace shellutil {

inline std::string read_file(const std::string &path) {
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

inline void write_file(const std::string &path, const std::string &text) {
	std::ofstream(path, std::ios::binary) << text;
}

// Standard output of a shell command; its wait status goes to *status when given.
inline std::string output_of(const std::string &cmd, int *status = nullptr) {
	FILE *p = popen(cmd.c_str(), "r");
	std::string out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	const int rc = pclose(p);
	if (status != nullptr)
		*status = rc;
	return out;
}

// Standard output of a shell command that must succeed, with its diagnostics dropped.
inline std::string run(const std::string &cmd) {
	int rc;
	std::string out = output_of(cmd + " 2>/dev/null", &rc);
	EXPECT_EQ(rc, 0) << cmd;
	return out;
}

} // namespace shellutil
