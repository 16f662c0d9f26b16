// Runs a piece of code in a child process and captures exactly what it writes
// on stdout and stderr, and how it ends: for byte-exact checks of diagnostics.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tools.h"

namespace capture {
inline bool in_child = false;
} // namespace capture

// A child ends inside the toolkit, with whatever it allocated still live: the
// leak check belongs to the parent, and skipping it keeps the children fast.
extern "C" int __lsan_is_turned_off() {
	return capture::in_child;
}

namespace capture {

// Runs fn as the command does: an error is printed as "error: <text>" and ends
// the process with status 1; an early end (help, lists) with its own status.
inline void as_command(const std::function<void()> &fn) {
	try {
		fn();
	} catch (const tarvik_exit &e) {
		in_child = true;
		fflush(stdout);
		fflush(stderr);
		exit(e.status);
	} catch (const tarvik_error &e) {
		// As the command's main, the process ends with what the unwound
		// frames held: the leak check belongs to tests that recover.
		in_child = true;
		fprintf(stderr, "error: ");
		fwrite(e.text.data(), 1, e.text.size(), stderr);
		fprintf(stderr, "\n");
		exit(EXIT_FAILURE);
	}
}

struct Result {
	int status = -1; // exit status, or 128 + signal number
	std::string out, err;
};

inline std::string slurp(FILE *f) {
	std::string s;
	rewind(f);
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		s.append(buf, n);
	fclose(f);
	return s;
}

// When fn returns, the child flushes stdio and leaves with status 0 without
// running exit handlers (the parent's test state is not the child's to report).
inline Result run(const std::function<void()> &fn) {
	FILE *out = tmpfile(), *err = tmpfile();
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid == 0) {
		in_child = true;
		dup2(fileno(out), STDOUT_FILENO);
		dup2(fileno(err), STDERR_FILENO);
		as_command(fn);
		fflush(stdout);
		fflush(stderr);
		_exit(0);
	}
	int wstatus = 0;
	waitpid(pid, &wstatus, 0);
	Result r;
	r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
	r.out = slurp(out);
	r.err = slurp(err);
	return r;
}

} // namespace capture
