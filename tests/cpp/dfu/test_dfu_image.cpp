// Container parsing: digests, device types, and files that are short or garbled.
#include <gtest/gtest.h>

#include <random>

#include "core/errors.h"
#include "core/log.h"
#include "core/pycompat.h"
#include "dfu/crypto.h"
#include "dfu/image.h"
#include "dfu/scan_target.h"

using namespace qrn;
using namespace qrn::dfu;

namespace {

// Keys in these tests are this prefix followed by the device type digits, so the same value has to
// go into building and parsing.
const std::string kPrefix = "13572468";

// typeDigits has to be the sorted, padded form that deviceTypeDigits gives, or the header digest
// will not match. pad adds bytes between the JSON and the image.
std::string container(const std::string& json, const std::string& image,
                      const std::string& typeDigits, std::size_t pad = 4) {
    return buildContainer(json, image, kPrefix + typeDigits, pad);
}

// Only the bare prefix is passed on. The type digits that complete the key come from the dev_type
// entry of the file's own header, which is why a file for types 5 and 12 can be parsed for device
// 5.
RetType parse(const std::string& file, int64_t devType, ParsedImage& out,
              std::optional<std::string> prefix = kPrefix) {
    static const Logger logger("DFU");
    return parseContainer(file, devType, prefix, out, &logger);
}

}  // namespace

TEST(DfuCrypto, KnownDigests) {
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // RFC 4231 test case 2.
    EXPECT_EQ(toHex(hmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_TRUE(constantTimeEqual("abc", "abc"));
    EXPECT_FALSE(constantTimeEqual("abc", "abd"));
    // The shorter text is a prefix of the longer one, so a comparison that ran only over the
    // common length would wrongly report equality.
    EXPECT_FALSE(constantTimeEqual("abc", "ab"));
}

// Numbers are sorted first, then each is padded to at least three digits and joined: 12 and 5 give
// 005 and 012. A number with more digits, such as 1234, stays whole, and a text is refused even
// when it looks like a number.
TEST(DfuImage, DeviceTypeDigitsSortAndPad) {
    EXPECT_EQ(deviceTypeDigits(Value(int64_t{5})), "005");
    EXPECT_EQ(deviceTypeDigits(Value(List{Value(int64_t{12}), Value(int64_t{5})})), "005012");
    EXPECT_EQ(deviceTypeDigits(Value(int64_t{1234})), "1234");
    EXPECT_THROW(deviceTypeDigits(Value("5")), Error);
}

// The JSON lists the types as 12, 5 while the key uses 005012, so the parser must sort before it
// derives the key. Being one of the listed types is enough for device 5 to be accepted.
TEST(DfuImage, ValidContainerAndListedTypes) {
    const std::string image = "firmware-bytes";
    ParsedImage p;
    auto file =
        container(R"({"ver": "1.0", "dev_type": [12, 5], "fw_ver": "2.0.1"})", image, "005012");
    ASSERT_TRUE(parse(file, 5, p).isOk());
    EXPECT_EQ(p.imageData, image);
    EXPECT_EQ(p.imageLength, static_cast<int64_t>(image.size()));
    EXPECT_EQ(p.imageHash, md5Hex(image));
    // The list comes back sorted.
    EXPECT_EQ(py::str(*p.header.asDict().find(Value("dev_type"))), "[5, 12]");
}

// Files with several faults fix the order of the checks: device type first, then the header
// digest, then the image digest. Changing that order would change which message the caller sees.
TEST(DfuImage, RejectionsInFixedOrder) {
    const std::string json = R"({"ver": "1.0", "dev_type": 5, "fw_ver": "2.0"})";
    const std::string good = container(json, "IMAGE", "005");
    // The text is taken by value, so flipping the lowest bit of one byte leaves the good container
    // intact for the other cases.
    auto flip = [](std::string s, std::size_t at) {
        s[at] = static_cast<char>(s[at] ^ 1);
        return s;
    };
    struct Case {
        const char* name;
        std::string file;
        int64_t devType;
        std::optional<std::string> prefix;
        std::string message;
    };
    // The image ends the container, so its first byte lies five from the end, the length of IMAGE.
    const std::size_t imageAt = good.size() - 5;
    std::vector<Case> cases = {
        {"other device, digests also bad", flip(flip(good, 20), imageAt), 6, kPrefix,
         "DFU header device type mismatch: 6 & 5"},
        {"header digest", flip(good, 20), 5, kPrefix, "Header hash mismatch"},
        {"both digests", flip(flip(good, 20), imageAt), 5, kPrefix, "Header hash mismatch"},
        {"image byte", flip(good, imageAt), 5, kPrefix, "Image hash mismatch"},
        {"NUL padding counted",
         [&] {
             auto f = good;
             // The JSON starts at byte 80, so this is the first padding byte. A trailing space
             // would still parse as the same JSON, hence only a digest that covers the padding can
             // notice the change.
             f[80 + json.size()] = ' ';
             return f;
         }(),
         5, kPrefix, "Header hash mismatch"},
        {"wrong prefix", good, 5, std::string("00000000"), "Header hash mismatch"},
        {"no prefix", good, 5, std::nullopt, "DFU key prefix is not configured"},
    };
    for (const auto& c : cases) {
        ParsedImage p;
        // A refused file must not touch the image already held in the output, so a marker is put
        // there first and checked afterwards.
        p.imageData = "earlier";
        RetType r = parse(c.file, c.devType, p, c.prefix);
        EXPECT_EQ(r.code, RetCode::ERROR_DFU_HEADER) << c.name;
        // Searching backwards from position 0 tests for a prefix, so the message may carry more
        // text after the expected part.
        EXPECT_EQ(r.msgText().rfind(c.message, 0), 0u) << c.name << ": " << r.msgText();
        EXPECT_EQ(p.imageData, "earlier") << c.name;
    }
}

TEST(DfuImage, ReservedBytesAndTrailingBytesDoNotMatter) {
    auto file = container(R"({"ver": "1", "dev_type": 5, "fw_ver": "1"})", "IMG", "005");
    // Byte 13 lies in the fixed part before the JSON and is covered by no check. Bytes after the
    // image are ignored because the stored image length decides where it ends.
    file[13] = 'x';
    file += "trailing";
    ParsedImage p;
    ASSERT_TRUE(parse(file, 5, p).isOk());
    EXPECT_EQ(p.imageData, "IMG");
}

// Two outcomes are kept apart: a header that cannot be read raises Error, while a readable header
// whose image does not fit in the file returns ERROR_DFU_HEADER.
TEST(DfuImage, ShortOrGarbledFilesRaiseOrAreRefusedWithoutReadingOutside) {
    const std::string good =
        container(R"({"ver": "1", "dev_type": 5, "fw_ver": "1"})", "IMAGE", "005");
    struct Case {
        const char* name;
        std::string file;
        bool raises;
    };
    auto setBe32 = [](std::string s, std::size_t at, uint32_t v) {
        // Writes the most significant byte first. The cases use it for the header length at offset
        // 0, the image length at 4 and the image start at 8; a value of 10 becomes three zero
        // bytes and then 10.
        for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
        return s;
    };
    std::vector<Case> cases = {
        {"empty", "", true},
        {"shorter than the prefix", good.substr(0, 79), true},
        {"header past the end", setBe32(good, 0, 0xFFFFFFF0u), true},
        {"only NULs in the header", setBe32(good.substr(0, 80) + std::string(10, '\0'), 0, 10),
         true},
        {"header not JSON", setBe32(good.substr(0, 80) + "{nope", 0, 5), true},
        {"header not an object", setBe32(good.substr(0, 80) + "[5]", 0, 3), true},
        {"no dev_type", setBe32(good.substr(0, 80) + "{}", 0, 2), true},
        {"header not UTF-8", setBe32(good.substr(0, 80) + "{\"a\xff\": 1}", 0, 9), true},
        {"image start past the end", setBe32(good, 8, 0xFFFFFFFFu), false},
        {"image length past the end", setBe32(good, 4, 0xFFFFFFFFu), false},
        {"file cut inside the image", good.substr(0, good.size() - 2), false},
    };
    for (const auto& c : cases) {
        ParsedImage p;
        if (c.raises) {
            EXPECT_THROW(parse(c.file, 5, p), Error) << c.name;
        } else {
            RetType r;
            ASSERT_NO_THROW(r = parse(c.file, 5, p)) << c.name;
            EXPECT_EQ(r.code, RetCode::ERROR_DFU_HEADER) << c.name;
        }
    }
}

// The fixed seed makes a failing round repeat. Each round changes one to six bytes, and about one
// in three is also cut to a random length, which may be zero.
TEST(DfuImage, RandomGarbageNeverCrashes) {
    std::mt19937 rng(7);
    const std::string good =
        container(R"({"ver": "1", "dev_type": 5, "fw_ver": "1"})", "IMAGE", "005");
    for (int i = 0; i < 3000; ++i) {
        std::string f = good;
        int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; ++e) f[rng() % f.size()] = static_cast<char>(rng());
        if (rng() % 3 == 0) f.resize(rng() % (f.size() + 1));
        ParsedImage p;
        // A refusal and an Error are both acceptable here. An exception of another kind leaves the
        // catch and fails the test.
        try {
            RetType r = parse(f, 5, p);
            if (r.isOk()) {
                EXPECT_LE(p.imageData.size(), f.size());
            }
        } catch (const Error&) {
        }
    }
}

// The caller's list is rewritten too: unreadable records are dropped and the rest normalised, so
// five become three. The entries merge the two SN-A records, where the later one wins (type 8, not
// in DFU) but keeps the first position. SN-B loses its DFU mark because of the extra field.
TEST(DfuScan, RecordsAreNormalisedAndDuplicatesReplaceInPlace) {
    List records{Value(" SN-A , 127.0.0.5 , 007 , DFU\n"), Value("SN-B,127.0.0.6,5,DFU,extra"),
                 Value("SN-A,127.0.0.5,8"), Value("bad record"), Value("SN-C,127.0.0.7,x")};
    auto entries = parseScanRecords(records, Logger("DFU"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].sn, "SN-A");
    EXPECT_EQ(entries[0].devType, 8);
    EXPECT_FALSE(entries[0].inDfu);
    EXPECT_FALSE(entries[1].inDfu);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].asStr(), "SN-A,127.0.0.5,7,DFU");
    EXPECT_EQ(records[1].asStr(), "SN-B,127.0.0.6,5");
}

TEST(DfuScan, TargetChoice) {
    std::vector<ScanEntry> es{{"SN-1", "10.0.0.12", 5, false, false},
                              {"SN-2", "10.0.0.1", 5, false, false},
                              {"SN-3", "10.0.0.2", 5, true, false},
                              {"SN-4", "10.0.0.2", 5, true, false},
                              {"SN-5", "10.0.0.9", 5, false, true}};
    struct Case {
        std::optional<std::string> sn, ip;
        std::string chosen;  // "" for none
    };
    std::vector<Case> cases = {
        {std::nullopt, "10.0.0.1", "SN-2"},  // exact, not the prefix of 10.0.0.12
        {"SN-2", "10.0.0.12", ""},           // both given: one entry must match both
        {"SN-2", "10.0.0.1", "SN-2"},
        {"SN-1", std::nullopt, "SN-1"},  // the serial number over all entries first
        {std::nullopt, "10.0.0.2", ""},  // ambiguous address
        {"SN-5", std::nullopt, ""},      // serial number seen at two addresses
        {"", "10.0.0.12", "SN-1"},       // empty counts as absent
        {"sn-1", std::nullopt, ""},      // exact case
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto r = chooseTarget(es, c.sn, c.ip);
        EXPECT_EQ(r.entry ? r.entry->sn : "", c.chosen)
            << c.sn.value_or("-") << " " << c.ip.value_or("-") << " " << r.error;
        // Whenever no entry is chosen there must be a text that tells the user why.
        if (!r.entry) {
            EXPECT_FALSE(r.error.empty());
        }
    }
}
