// The firmware update's checks of outside text: version replies, firewall tool output
// through the probe (per operating system), os-release text, image URLs and the LAN scan's
// records. Input: a selector byte, then the text.
#include "core/errors.h"
#include "core/ver.h"
#include "dfu/fetch.h"
#include "dfu/firewall.h"
#include "dfu/scan_target.h"
#include "dfu/text_checks.h"
#include "fuzz_common.h"

using namespace qrn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::quietProcess();
    if (size < 1) return 0;
    const std::string text(fuzz::asText(data + 1, size - 1));
    const Logger logger("DFU");
    // The selector is not part of the text: a first byte of 7 gives 7 % 5 = 2, the os-release
    // parser.
    switch (data[0] % 5) {
        case 0:
            (void)dfu::looksLikeVersion(text);
            // No try surrounds this, so a text that passes the check but that Ver refuses with an
            // exception stops the fuzzer.
            if (dfu::looksLikeVersion(text)) (void)Ver(text).str();
            break;
        case 1: {
            static const char* kSystems[] = {"Windows", "Linux", "Darwin"};
            dfu::FirewallSeams s;
            // The text's own first byte also picks the system: '5' is 53, so 53 % 3 = 2 gives
            // Darwin, and its bit 4 is set, which gives the ubuntu release text. Without a second
            // byte it is Windows.
            s.osName = [&] { return std::string(kSystems[(size > 1 ? data[1] : 0) % 3]); };
            s.osRelease = [&]() -> std::optional<std::string> {
                return (size > 1 && (data[1] & 4)) ? "ID=ubuntu\n" : "PRETTY_NAME=\"CentOS 9\"\n";
            };
            // Whatever command is asked for, it counts as started and successful with the input as
            // its output, so the probe's reading of that output is what gets exercised.
            s.run = [&](const std::vector<std::string>&, double) {
                dfu::CommandResult r;
                r.started = true;
                r.exitStatus = 0;
                r.output = text;
                return r;
            };
            try {
                (void)dfu::getCurrentFirewall(s, logger);
            } catch (const Error&) {
            }
            (void)dfu::firewallStateLetter(text);
            break;
        }
        case 2:
            (void)dfu::parseOsRelease(text);
            break;
        case 3:
            (void)dfu::isUrl(text);
            (void)dfu::urlPath(text);
            (void)dfu::urlProblem(text);
            break;
        default: {
            List records;
            std::size_t at = 0;
            // With <= the piece after the last line feed counts too: "a\n" gives "a" and an empty
            // record, and an empty text gives one empty record. Without a further line feed, at
            // becomes size + 1 and the loop ends.
            while (at <= text.size()) {
                std::size_t nl = text.find('\n', at);
                if (nl == std::string::npos) nl = text.size();
                records.push_back(Value(text.substr(at, nl - at)));
                at = nl + 1;
            }
            auto entries = dfu::parseScanRecords(records, logger);
            (void)dfu::chooseTarget(entries, std::string("SN"), std::string("127.0.0.1"));
            break;
        }
    }
    return 0;
}
