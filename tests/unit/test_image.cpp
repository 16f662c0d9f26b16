// Crafted model images whose checksums agree: what no writer makes is refused at load, or
// when every weight is read (dump, update, training from the image), with the file named.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>

#include "image.h"
#include "shellutil.h"

namespace {

using shellutil::output_of;
using shellutil::read_file;
using shellutil::run;
using shellutil::write_file;

// Header fields: the model type, and the offset and size of the sections of the
// observations' slots and of the weights.
constexpr size_t kType = 56, kOslotsOff = 96 + 16 * 6, kOslotsSize = kOslotsOff + 8,
                 kThetaOff = 96 + 16 * 10;

class CraftedImage : public ::testing::Test {
protected:
	static std::string dir, image, data;

	static void SetUpTestSuite() {
		char tmpl[] = "/tmp/tarvik-image-XXXXXX";
		dir = mkdtemp(tmpl);
		data = dir + "/data.txt";
		write_file(data, "a x A\nb y B\n\nb y B\na x A\n\n");
		write_file(dir + "/pat", "u:w=%x[0,0]\nb\n");
		const std::string bin = TARVIK_BINARY;
		run(bin + " train -i 3 -p " + dir + "/pat " + data + " " + dir + "/m.mdl");
		image = dir + "/m.img";
		run(bin + " update -m " + dir + "/m.mdl --image " + image);
	}
	static void TearDownTestSuite() {
		run("rm -rf " + dir);
	}

	// The image with edit applied and both checksums made to agree again.
	template <class Edit> static std::string craft(const std::string &name, Edit edit) {
		std::string bytes = read_file(image);
		edit(bytes);
		img_reseal(bytes.data(), bytes.size());
		const std::string path = dir + "/" + name + ".img";
		write_file(path, bytes);
		return path;
	}
	template <class T> static T field(const std::string &b, size_t at) {
		T v;
		memcpy(&v, b.data() + at, sizeof(T));
		return v;
	}
	template <class T> static void put(std::string &b, size_t at, T v) {
		memcpy(b.data() + at, &v, sizeof(T));
	}
	// Standard error and exit status of the command on the image.
	static std::string fails(const std::string &args, int *status) {
		return output_of(std::string(TARVIK_BINARY) + " " + args + " 2>&1 >/dev/null", status);
	}
};
std::string CraftedImage::dir, CraftedImage::image, CraftedImage::data;

TEST_F(CraftedImage, Refused) {
	const auto type = [](uint32_t t) { return [t](std::string &b) { put(b, kType, t); }; };
	const auto weight = [](double w) {
		return [w](std::string &b) { put(b, field<uint64_t>(b, kThetaOff), w); };
	};
	// Every slot taken: each slot points at the first key, as a full table would.
	const auto full = [](std::string &b) {
		const uint64_t off = field<uint64_t>(b, kOslotsOff), size = field<uint64_t>(b, kOslotsSize);
		uint64_t any = 0;
		for (uint64_t at = off; at < off + size; at += 8)
			if ((any = field<uint64_t>(b, at)) != 0)
				break;
		for (uint64_t at = off; at < off + size; at += 8)
			put(b, at, any);
	};
	const struct {
		const char *name;
		std::string path;
		const char *args; // the command, the image after it
		const char *reason;
	} cases[] = {
	    {"type 3", craft("t3", type(3)), "label -m", "unknown model type 3"},
	    {"type 2^32-1", craft("tmax", type(UINT32_MAX)), "update -m", "unknown model type 4294967295"},
	    {"nan weight: dump", craft("nan", weight(NAN)), "dump", "a weight is not a finite number"},
	    {"inf weight: update", craft("inf", weight(INFINITY)), "update -m",
	     "a weight is not a finite number"},
	    {"nan weight: train -m", craft("nan", weight(NAN)), "train -i 1 -m",
	     "a weight is not a finite number"},
	    {"full hash table", craft("full", full), "label -m", "damaged vocabulary"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		int status;
		const std::string tail = std::string(c.args) == "dump" ? "" : " " + data + " /dev/null";
		const std::string err = fails(std::string(c.args) + " " + c.path + tail, &status);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
		const std::string want =
		    "error: invalid model image: " + std::string(c.reason) + "\n  at " + c.path + "\n";
		ASSERT_GE(err.size(), want.size()) << err;
		EXPECT_EQ(err.substr(err.size() - want.size()), want);
	}
}

// A dump of an image whose weights fail their checksum names the file.
TEST_F(CraftedImage, DamagedWeightsNamed) {
	std::string bytes = read_file(image);
	bytes[field<uint64_t>(bytes, kThetaOff) + 3] ^= 0x10;
	const std::string path = dir + "/damaged.img";
	write_file(path, bytes);
	int status;
	const std::string err = fails("dump " + path, &status);
	EXPECT_EQ(err, "* Load model\nerror: invalid model image: checksum mismatch in the weights, the "
	               "file is damaged\n  at " +
	                   path + "\n");
}

} // namespace
