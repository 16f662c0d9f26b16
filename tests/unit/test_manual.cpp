// The manual and the manual page against the command: every switch `tarvik --help` lists is
// documented in its mode with its default, the documented default is the one the parser
// really uses, and the page renders without warnings.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "options.h"
#include "shellutil.h"

namespace {

struct Switch {
	std::string shortf; // "-t", or empty
	std::string longf;  // "--nthread"
	bool value = false; // takes a value
};

struct Doc {
	std::string shortf;
	std::string def;   // default as written
	std::string value; // the manual's value column: "INT ≥ 1", "FLOAT > 0, ≤ 1"
};

// mode -> long form -> what is known about it
using Modes = std::map<std::string, std::map<std::string, Switch>>;
using Docs = std::map<std::string, std::map<std::string, Doc>>;

using shellutil::output_of;
using shellutil::read_file;

std::vector<std::string> lines_of(const std::string &text) {
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

std::string trim(const std::string &s) {
	const size_t b = s.find_first_not_of(" \t");
	const size_t e = s.find_last_not_of(" \t");
	return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The mode a heading of the help, the manual or the page opens; empty for none.
std::string mode_of(const std::string &heading) {
	for (const char *m : {"Global", "Train", "Label", "Dump", "Update"})
		if (heading.rfind(m, 0) == 0) {
			std::string mode = m;
			mode[0] = static_cast<char>(tolower(mode[0]));
			return mode;
		}
	return "";
}

// Switch lines of the help: "\t-t | --nthread  INT     number of worker threads", under
// "Train mode:" and the like. The blank after '|' may be any white space.
Modes help_switches(const std::string &help) {
	Modes modes;
	std::string mode;
	for (const std::string &line : lines_of(help)) {
		if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
			mode = mode_of(line);
			continue;
		}
		const size_t bar = line.find('|');
		const size_t dash = line.find("--", bar == std::string::npos ? 0 : bar);
		if (line[0] != '\t' || bar == std::string::npos || dash == std::string::npos)
			continue;
		Switch s;
		s.shortf = trim(line.substr(1, bar - 1));
		size_t end = dash + 2;
		while (end < line.size() && (isalnum((unsigned char)line[end]) || line[end] == '-'))
			end++;
		s.longf = line.substr(dash, end - dash);
		const std::string rest = trim(line.substr(end));
		for (const char *kind : {"STRING", "FILE", "INT", "FLOAT"})
			if (rest.rfind(kind, 0) == 0)
				s.value = true;
		modes[mode][s.longf] = s;
	}
	return modes;
}

// The option tables of the manual: under "### Train mode", rows "| `-t`, `--nthread` | INT |
// 1 | ... |".
Docs manual_switches(const std::string &md) {
	Docs docs;
	std::string mode;
	for (const std::string &line : lines_of(md)) {
		if (line.rfind("## ", 0) == 0)
			mode.clear();
		if (line.rfind("### ", 0) == 0)
			mode = mode_of(line.substr(4));
		if (mode.empty() || line.rfind("| `-", 0) != 0)
			continue;
		std::vector<std::string> cells;
		std::istringstream in(line.substr(1));
		for (std::string cell; std::getline(in, cell, '|');)
			cells.push_back(trim(cell));
		if (cells.size() < 4)
			continue;
		Doc d;
		d.def = cells[2];
		d.value = cells[1];
		std::string longf;
		std::istringstream forms(cells[0]);
		for (std::string form; std::getline(forms, form, ',');) {
			form = trim(form);
			form = form.substr(1, form.size() - 2); // the backquotes
			(form.rfind("--", 0) == 0 ? longf : d.shortf) = form;
		}
		docs[mode][longf] = d;
	}
	return docs;
}

// The page's entries: under .SS "Train mode", a .TP whose tag line names the forms, and a
// line "Default: 1." in its paragraph.
Docs page_switches(const std::string &page) {
	Docs docs;
	std::string mode;
	const std::vector<std::string> lines = lines_of(page);
	for (size_t i = 0; i < lines.size(); i++) {
		const std::string &line = lines[i];
		if (line.rfind(".SH", 0) == 0)
			mode.clear();
		if (line.rfind(".SS ", 0) == 0) {
			std::string h = line.substr(4);
			h.erase(std::remove(h.begin(), h.end(), '"'), h.end());
			mode = mode_of(h);
		}
		if (mode.empty() || line != ".TP" || i + 1 == lines.size())
			continue;
		// The tag, without its macro, fonts, quotes and escaped hyphens.
		std::string tag = lines[i + 1];
		tag = tag.substr(tag.find(' ') + 1);
		std::string plain;
		for (size_t k = 0; k < tag.size(); k++) {
			if (tag.compare(k, 2, "\\-") == 0) {
				plain += '-';
				k++;
			} else if (tag.compare(k, 2, "\\f") == 0) {
				k += 2;
			} else if (tag[k] != '"') {
				plain += tag[k];
			}
		}
		Doc d;
		std::string longf;
		std::istringstream words(plain);
		for (std::string w; words >> w;) {
			if (!w.empty() && w.back() == ',')
				w.pop_back();
			if (w.rfind("--", 0) == 0)
				longf = w;
			else if (w.size() == 2 && w[0] == '-')
				d.shortf = w;
		}
		// The paragraph runs to the next entry or heading.
		for (size_t k = i + 2; k < lines.size() && lines[k] != ".TP" &&
		                       lines[k].rfind(".SS", 0) != 0 && lines[k].rfind(".SH", 0) != 0;
		     k++)
			if (lines[k].rfind("Default: ", 0) == 0) {
				d.def = lines[k].substr(9);
				if (!d.def.empty() && d.def.back() == '.')
					d.def.pop_back();
				std::string unescaped;
				for (size_t c = 0; c < d.def.size(); c++)
					if (d.def.compare(c, 2, "\\-") != 0)
						unescaped += d.def[c];
				d.def = unescaped;
			}
		docs[mode][longf] = d;
	}
	return docs;
}

class Manual : public ::testing::Test {
      protected:
	static Modes help;
	static Docs manual, page;
	static void SetUpTestSuite() {
		help = help_switches(output_of(std::string(TARVIK_BINARY) + " --help 2>&1"));
		manual = manual_switches(read_file(std::string(TARVIK_SOURCE_DIR) + "/docs/manual.md"));
		page = page_switches(read_file(std::string(TARVIK_SOURCE_DIR) + "/docs/tarvik.1"));
	}
};
Modes Manual::help;
Docs Manual::manual, Manual::page;

TEST_F(Manual, EveryHelpSwitchIsDocumentedWithItsDefault) {
	// The help has the five groups and all of their switches.
	ASSERT_EQ(help.size(), 5u);
	ASSERT_GE(help["train"].size(), 29u);
	for (const auto &[mode, switches] : help)
		for (const auto &[longf, s] : switches) {
			for (const auto *docs : {&manual, &page}) {
				const char *where = docs == &manual ? "docs/manual.md" : "docs/tarvik.1";
				auto it = docs->find(mode);
				ASSERT_NE(it, docs->end()) << where << ": no section for " << mode << " mode";
				auto d = it->second.find(longf);
				if (d == it->second.end()) {
					ADD_FAILURE() << where << ": " << mode << " mode lacks " << longf;
					continue;
				}
				EXPECT_EQ(d->second.shortf, s.shortf) << where << ": " << mode << " " << longf;
				EXPECT_FALSE(d->second.def.empty())
				    << where << ": " << mode << " " << longf << " has no default";
			}
			// Both documents give the same default.
			if (manual[mode].count(longf) && page[mode].count(longf)) {
				std::string def = manual[mode][longf].def;
				def.erase(std::remove(def.begin(), def.end(), '`'), def.end());
				EXPECT_EQ(page[mode][longf].def, def) << mode << " " << longf;
			}
		}
}

TEST_F(Manual, DocumentsNoSwitchTheCommandLacks) {
	for (const auto *docs : {&manual, &page})
		for (const auto &[mode, switches] : *docs)
			for (const auto &[longf, d] : switches)
				EXPECT_TRUE(help[mode].count(longf))
				    << (docs == &manual ? "docs/manual.md" : "docs/tarvik.1") << ": " << mode
				    << " " << longf << " is not in the help";
}

// Parsing a switch with its documented default leaves every setting as the defaults are:
// the manual says what the parser really does.
TEST_F(Manual, DocumentedDefaultsAreTheParsersDefaults) {
	const std::map<std::string, std::string> words = {
	    {"train", "train"}, {"label", "label"}, {"dump", "dump"}, {"update", "update"}};
	for (const auto &[mode, switches] : help) {
		if (!words.count(mode))
			continue;
		for (const auto &[longf, s] : switches) {
			if (!manual[mode].count(longf))
				continue; // reported by the test above
			std::string def = manual[mode][longf].def;
			def.erase(std::remove(def.begin(), def.end(), '`'), def.end());
			if (!s.value) {
				EXPECT_EQ(def, "off") << mode << " " << longf;
				continue;
			}
			if (def == "none")
				continue;
			std::string prog = "tarvik", m = words.at(mode), sw = longf;
			char *plain[] = {prog.data(), m.data(), nullptr};
			char *given[] = {prog.data(), m.data(), sw.data(), def.data(), nullptr};
			opt_t a = opt_defaults, b = opt_defaults;
			opt_parse(2, plain, &a);
			opt_parse(4, given, &b);
			// Text settings compare by content; the rest byte for byte.
			for (const char *opt_t::*f : {&opt_t::type, &opt_t::algo, &opt_t::pattern,
			                              &opt_t::model, &opt_t::devel, &opt_t::rstate,
			                              &opt_t::sstate, &opt_t::pairs}) {
				if (a.*f != nullptr && b.*f != nullptr && strcmp(a.*f, b.*f) == 0)
					a.*f = b.*f;
			}
			// The command line itself, kept for the repeatable switches.
			a.argc = b.argc;
			a.argv = b.argv;
			EXPECT_EQ(memcmp(&a, &b, sizeof a), 0)
			    << mode << " " << longf << ": the documented default " << def
			    << " is not the parser's";
		}
	}
}

// The bounds in the manual's value column are the parser's: a value just past a bound is
// refused with the message the manual gives, one on an inclusive bound is accepted, and
// whatever no INT or FLOAT can be is refused.
TEST_F(Manual, DocumentedBoundsAreTheParsersBounds) {
	int bounds = 0;
	for (const auto &[mode, switches] : manual)
		for (const auto &[longf, d] : switches) {
			std::istringstream in(d.value);
			std::string kind, rest;
			in >> kind;
			if (kind != "INT" && kind != "FLOAT")
				continue;
			std::getline(in, rest);
			const bool real = kind == "FLOAT";
			// The error opt_parse gives for `longf value` in this mode; empty when accepted.
			auto error = [&, &mode = mode, &longf = longf](const std::string &value) {
				std::string prog = "tarvik", m = mode, sw = longf, val = value;
				char *argv[] = {prog.data(), m.data(), sw.data(), val.data(), nullptr};
				opt_t o = opt_defaults;
				try {
					opt_parse(4, argv, &o);
				} catch (const tarvik_error &e) {
					return e.text;
				}
				return std::string();
			};
			const std::string unread = "invalid value for switch '" + longf + "'";
			const std::string broken =
			    "invalid value for <" + (longf == "--nthread" ? "--thread" : longf) + ">";
			if (real) {
				for (const char *v : {"nan", "inf", "-inf", "1e999"})
					EXPECT_NE(error(v), "") << mode << " " << longf << " " << v;
				EXPECT_EQ(error("x"), unread) << mode << " " << longf;
			} else {
				for (const char *v : {"-1", "4294967296", "x"})
					EXPECT_EQ(error(v), unread) << mode << " " << longf << " " << v;
			}
			std::istringstream parts(rest);
			for (std::string part; std::getline(parts, part, ',');) {
				std::istringstream p(part);
				std::string op, num;
				p >> op >> num;
				if (num.empty() || num[0] == '`')
					continue; // a bound set by another switch
				const double b = std::stod(num);
				const double down = real ? nextafter(b, -INFINITY) : b - 1;
				const double up = real ? nextafter(b, INFINITY) : b + 1;
				auto text = [](double v) {
					char buf[64];
					snprintf(buf, sizeof buf, "%a", v);
					return std::string(buf);
				};
				const std::string at = real ? text(b) : num;
				std::string past;
				if (op == "≥" || op == ">")
					past = op == ">" ? at : real ? text(down) : std::to_string((long long)down);
				else if (op == "≤" || op == "<")
					past = op == "<" ? at : real ? text(up) : std::to_string((long long)up);
				else
					ADD_FAILURE() << mode << " " << longf << ": bound '" << part << "'";
				if (past == "-1")
					continue; // refused by any INT, above
				EXPECT_EQ(error(past), broken) << mode << " " << longf << " " << past;
				if (op == "≥" || op == "≤") {
					EXPECT_EQ(error(at), "") << mode << " " << longf << " " << at;
				}
				bounds++;
			}
		}
	EXPECT_GE(bounds, 20);
}

TEST(ManualPage, RendersWithoutWarnings) {
	if (system("command -v groff >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "groff is not installed";
	const std::string page = std::string(TARVIK_SOURCE_DIR) + "/docs/tarvik.1";
	EXPECT_EQ(output_of("groff -ww -man -Tutf8 -z " + page + " 2>&1"), "");
}

} // namespace
