// Writes the seed corpora of the fuzz targets, one folder per target, from the project's
// own generators and writers: calibration files, kit files, beam tables as the manager
// writes them, and the replies the simulated devices send.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/enums.h"
#include "core/log.h"
#include "core/pycompat.h"
#include "core/rettype.h"
#include "core/utils.h"
#include "dfu/image.h"
#include "sim/data/cali_gen.h"
#include "sim/data/kit_gen.h"
#include "sim/devices/surface/surface.h"
#include "sim/transports/lan_responder.h"
#include "sim/transports/serial_device.h"
#include "tables/aakit_file.h"
#include "tables/beam_table.h"
#include "tables/calibration_parser.h"
#include "tables/calibration_table.h"

namespace fs = std::filesystem;
using namespace qrn;

namespace {

// Root of the corpus, set once by main before any seeder runs; seed() resolves its targets against
// it.
fs::path out;

// Writes one seed to out/target/name, creating the folder on first use. Binary mode keeps CRLF
// pairs and NUL bytes exactly as given. A second call with the same target and name replaces the
// first file, so names must differ within a target.
void seed(const std::string& target, const std::string& name, const std::string& bytes) {
    fs::create_directories(out / target);
    std::ofstream(out / target / name, std::ios::binary) << bytes;
}

// Returns the bytes of a file unchanged, without newline translation; a file that cannot be opened
// gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Stands in for the real limits so the beam table manager can be driven without calibration data:
// both checks accept whatever they are given.
class PassChecks : public tables::BeamChecks {
  public:
    // Hands its second to fourth arguments back untouched, as a tuple in the same order, so no
    // value is clamped on the way.
    RetType checkBeam(const Value&, const Value& g, const Value& t, const Value& p,
                      const Value&) override {
        return RetType::ok(Value::tuple({g, t, p}));
    }
    RetType checkIcChannelGain(const Value&, int64_t, const List&, const Value&) override {
        return RetType::ok();
    }
};

// Cuts a generated calibration file down to a small one, adds damaged variants, and parses the
// small one again to obtain a JSON seed.
void caliSeeds(const fs::path& work) {
    using Defect = sim::CaliGenOptions::Defect;
    // The smallest grid; a whole file is too large to mutate quickly.
    sim::CaliGenOptions o;
    o.size = sim::CaliGenOptions::Size::Compact;
    std::string csv = sim::generateCaliCsv(o);
    // Every row kind, and a few of each: the header rows, then a slice of the data rows.
    std::string head, data;
    std::size_t pos = 0, dataRows = 0;
    // Walks the text row by row, each row keeping its newline. With "AB\nDATA\n", the newline at
    // index 2 gives the row "AB\n" and moves pos to 3. A last row without a newline runs to the
    // end of the text and stops the loop.
    while (pos < csv.size()) {
        std::size_t nl = csv.find('\n', pos);
        std::string row =
            csv.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
        pos = nl == std::string::npos ? csv.size() : nl + 1;
        // rfind with position 0 can match only at the start of the row, so it serves as a prefix
        // test.
        if (row.rfind("DATA", 0) == 0) {
            // The counter advances on every data row, but only the first twelve are kept.
            if (dataRows++ < 12) data += row;
        } else if (row.rfind("END", 0) != 0) {
            // Rows that start with neither DATA nor END go to the header part, wherever they stand
            // in the file. END rows are dropped because one is appended again after the kept data
            // rows.
            head += row;
        }
    }
    seed("cali_csv", "generated.csv", head + data + "END\n");
    // The options object is reused, so these variants keep the compact grid and differ only in the
    // defect.
    for (Defect d : {Defect::NoEnd, Defect::WrongSn, Defect::BadNumber, Defect::DataBeforeLevels}) {
        o.defect = d;
        std::string broken = sim::generateCaliCsv(o);
        // The file name carries the enumerator's numeric value. The cut at 4096 bytes may fall in
        // the middle of a row.
        seed("cali_csv", "defect" + std::to_string(static_cast<int>(d)) + ".csv",
             broken.substr(0, 4096));
    }
    // The JSON export of a parsed table feeds the JSON reader.
    tables::CaliParseContext ctx;
    ctx.sn = "D2230E013-28";
    ctx.freq = Value(28);
    tables::CaliMap table;
    // Parses the same text as the generated.csv seed; the JSON seed is written only when that
    // succeeds.
    if (tables::parseCaliCsv(head + data + "END\n", table, ctx).isOk())
        seed("json", "cali_export.json", tables::toJson(table, 4));
    (void)work;
}

// The generator writes its files under the scratch folder and returns their paths; each is copied
// into the corpus under its own file name.
void kitSeeds(const fs::path& work) {
    for (const auto& p : sim::generateKitFiles(work / "kits", 5, 16))
        seed("kit_file", p.filename().string(), slurp(p));
}

void beamSeeds(const fs::path& work) {
    // Points the files directory into the scratch folder before the manager is built, so that
    // main's final cleanup covers it.
    utils::setFilesDir(work / "files");
    tables::BeamPatternTableManager m("SNF", Value(5), 8, tables::RfLayout{2, 1, 2},
                                      std::make_shared<PassChecks>());
    m.updateFreq(Value(28), py::jsonLoads(R"({"TX": [-10, -5], "RX": [-12, -6]})"),
                 py::jsonLoads("[[[-6, 10], [-5, 11]], [[-5, 10], [-5, 10]]]"),
                 py::jsonLoads("[[3.5, 1.0], [3.5, 3.5]]"));
    m.load(Value(28));
    // Taken before the edits below, so it holds the table as it stands right after loading.
    seed("beam_table", "new.json", slurp(m.path()));
    m.setBeamPattern(Value(0), Value(1), Value(0),
                     py::jsonLoads(R"({"db": -6, "theta": 10, "phi": 30})"), Value("steer"));
    // Unlike the steering edit above, this one passes a nested per-board, per-channel setting, so
    // the stored table holds both shapes.
    m.setBeamPattern(Value(1), Value(2), Value(1),
                     py::jsonLoads(R"({"board_2": {"common_db": 3.0, "channel_1": )"
                                   R"({"sw": 1, "db": 1.0, "deg": 90}}})"));
    // Read again after both edits; the same text then seeds the table target and the plain JSON
    // target.
    const std::string stored = slurp(m.path());
    seed("beam_table", "stored.json", stored);
    seed("json", "beam_table.json", stored);
    // Hand-written table marked v1.1.0: steering values sit in a beam_config object, and
    // per-channel values in a channel_config list with one entry per channel.
    seed("beam_table", "v110.json", R"({"version": "v1.1.0", "TX_beam_list": [
        {"beamId": 1, "beam_type": 0, "beam_config": {"db": -6, "theta": 0, "phi": 0}}],
        "RX_beam_list": [{"beamId": 2, "beam_type": 1, "channel_config": [
        {"channel": 1, "sw": 0, "db": 1, "deg": 0}, {"channel": 2, "sw": 1, "db": 2, "deg": 5},
        {"channel": 3, "sw": 0, "db": 3, "deg": 10}, {"channel": 4, "sw": 0, "db": 9, "deg": 15}
        ]}]})");
    // The v1.0.0 shape is flatter: db, theta and phi lie directly in the beam entry, with no
    // beam_type or beam_config, and one list is empty.
    seed("beam_table", "v100.json", R"({"version": "v1.0.0", "TX_beam_list": [
        {"beamId": 3, "db": -7, "theta": 5, "phi": 0, "channel_switch": 0}], "RX_beam_list": []})");
}

void replySeeds() {
    seed("json", "small.json", R"({"a": [1, 2.5, -3e-7, true, null, "\u00e9\ud83d\ude00"]})");
    // Mixes plain numbers with edge cases: a signed hex, an underscore, surrounding spaces,
    // non-finite words, version strings, and 9223372036854775808, one more than a signed 64-bit
    // integer can hold.
    const char* numbers[] = {"28",     "-0x1",     "1_000",
                             "27.5",   "1e308",    "-inf",
                             "nan",    " 12 ",     "9223372036854775808",
                             "1.2.10", "v1.2.9.1", "0.1"};
    int i = 0;
    // Files are named n0 to n11 by position, so inserting an entry in the middle renames those
    // after it.
    for (const char* n : numbers) seed("numbers", "n" + std::to_string(i++), n);
    // TCP: reply type selector, split byte, the reply.
    auto tcp = [](char type, const std::string& reply) { return std::string{type, 0} + reply; };
    seed("tcp_reply", "text", tcp(0, "D2230E013-28,BBox One 5G,5,1.2.10\r\n"));
    // The explicit length is needed: built from the bare literal, the string would end at its
    // first NUL and be empty. The same holds for the other literals below that are given a length.
    seed("tcp_reply", "int", tcp(1, std::string("\x00\x00\x00\x05", 4)));
    seed("tcp_reply", "bool", tcp(2, std::string(1, '\x01')));
    // Same type selector as the integer reply, but one byte instead of four.
    seed("tcp_reply", "refusal", tcp(1, "\xff"));
    seed("tcp_reply", "list", tcp(3, "1,2,3,4\r\n"));
    // Serial: the device's JSON lines.
    seed("serial_line", "ok", sim::SerialDevice::jsonReply(RetCode::OK, {}, Value::list({5})));
    seed("serial_line", "fail",
         sim::SerialDevice::jsonReply(RetCode::ERROR_PD_SOURCE, Value("no source")));
    // Discovery: the responder's records.
    seed("discovery_record", "plain", sim::LanResponder::record("D2230E013-28", "127.0.0.1", 5));
    seed("discovery_record", "dfu",
         sim::LanResponder::record("D2230E013-28", "127.0.0.1", 5, true));
    // Table database: operation selector, then the body.
    auto body = [](char op, const std::string& b) { return std::string(1, op) + b; };
    seed("db_reply", "dr",
         body(0, R"({"code": 0, "data": {"DR": {"TX": [-10, -5], "RX": [-12, -6]}}})"));
    seed("db_reply", "ranges",
         body(2, R"({"code": 0, "data": {"TX.COMDR": [-6, 10], "TX.ELEDR": [3.5], )"
                 R"("TX.COMSTEPDR": {"COM_1": [5, -3]}}})"));
    seed("db_reply", "freq", body(3, R"({"code": 0, "data": [27.5, 28.0]})"));
    // Both queries return the same key with different values, 1 and 2, so results that are mixed
    // up between queries can be told apart.
    seed("db_reply", "multi",
         body(4, R"({"code": 0, "data": {"query-0": {"TX.OFFSET_CHIP_1": )"
                 R"({"CHANNEL_1": 1}}, "query-1": {"TX.OFFSET_CHIP_1": )"
                 R"({"CHANNEL_1": 2}}}})"));
    // A non-zero code with a message and no data member at all.
    seed("db_reply", "error", body(5, R"({"code": 3, "message": "no table"})"));
}

// Firmware update: images and header texts, outside text by selector, the server's packets.
void dfuSeeds() {
    // Shared by the container and signed seeds. The upper version bounds are null, and update_time
    // is a string while reboot_time is a number.
    const std::string header =
        R"({"ver": "1.0.0", "dev_type": [5, 12], "fw_ver": "2.0.0", "dfu_type": "STM_TFTP", )"
        R"("hw_ver_min": "1.0", "hw_ver_max": null, "loader_ver_min": "1.0", )"
        R"("loader_ver_max": null, "reboot_time": 2, "update_time": "3"})";
    // 212 bytes: a 12-byte version line and 200 filler bytes.
    const std::string image = "SIMFW:2.0.0\n" + std::string(200, '\x5a');
    seed("dfu_image", "container",
         std::string(1, '\0') + dfu::buildContainer(header, image, "13572468005012", 6));
    // The NUL marks where the header text ends and the image begins; the JSON itself contains
    // none.
    seed("dfu_image", "signed", std::string(1, '\1') + header + std::string(1, '\0') + image);
    seed("dfu_image", "pure", std::string(1, '\0') + image);
    auto text = [](char sel, const std::string& t) { return std::string(1, sel) + t; };
    seed("dfu_text", "version", text(0, "v1.2.10"));
    seed("dfu_text", "netsh",
         text(1, "Public Profile Settings:\r\n----\r\nState                 ON\r\n"));
    seed("dfu_text", "ufw",
         text(1, "Status: active\n\nTo  Action  From\n69/udp  ALLOW  Anywhere\n"));
    seed("dfu_text", "os_release",
         text(2, "NAME=\"Ubuntu\"\nID=ubuntu\n# c=1\nPRETTY_NAME='U 24'\n"));
    // Packs user info, a bracketed IPv6 host, a port, a query and a fragment into one address.
    seed("dfu_text", "url", text(3, "https://user@[::1]:8080/fw/get?id=1#x"));
    // Rows with stray spaces around the commas, with and without a fourth field, and one with a
    // different tag and too few fields.
    seed("dfu_text", "scan", text(4, "SN ,127.0.0.2, 05 ,DFU\nSN,127.0.0.1,5\nX,1\n"));
    // Prefixes a packet with its length, high byte first: the 25-byte option reply below gets 0x00
    // 0x19. Two bytes limit a packet to 65535 bytes.
    auto pkt = [](const std::string& p) {
        return std::string{static_cast<char>(p.size() >> 8), static_cast<char>(p.size() & 0xff)} +
               p;
    };
    // The literal is split because an octal escape takes up to three digits: "\0" directly
    // followed by "512" would be read as \051 and then "2". The length, 25, counts the final NUL.
    const std::string oack = std::string(
        "\0\6blksize\0"
        "512\0tsize\0"
        "1300\0",
        25);
    // Opcode 4 and a block number whose high byte is fixed at 0, so block must stay within 0 to
    // 255.
    auto ack = [](int block) { return std::string{0, 4, 0, static_cast<char>(block)}; };
    // The acknowledgements match the options: 1300 bytes in blocks of 512 make 512 + 512 + 276,
    // hence blocks 1 to 3.
    seed("tftp_client", "full", pkt(oack) + pkt(ack(1)) + pkt(ack(2)) + pkt(ack(3)));
    // No option reply here: block 0 acknowledges the write request itself, and block 1 is then
    // acknowledged twice.
    seed("tftp_client", "ack0", pkt(ack(0)) + pkt(ack(1)) + pkt(ack(1)) + pkt(ack(2)));
    // Opcode 5, error code 2, then the NUL-terminated message.
    seed("tftp_client", "error", pkt(std::string("\0\5\0\2denied\0", 11)));
    // The server's side: the request (its opcode added by the target), then DATA packets.
    const std::string wrq = std::string(
        "hello.txt\0octet\0blksize\0"
        "8\0tsize\0"
        "12\0",
        35);
    // Opcode 3 with the same one-byte block limit as ack, followed by the payload.
    auto data = [](int block, const std::string& bytes) {
        return std::string{0, 3, 0, static_cast<char>(block)} + bytes;
    };
    // Agrees with the request's blksize 8 and tsize 12: a full block of 8 bytes, then 4 bytes, and
    // the short block ends the transfer.
    seed("tftp_server", "upload", pkt(wrq) + pkt(data(1, "SIMFW:1.")) + pkt(data(2, "2.0\n")));
    // Without options TFTP's default block size of 512 applies, so the 5-byte first block is also
    // the last.
    seed("tftp_server", "no_options",
         pkt(std::string("hello.txt\0octet\0", 16)) + pkt(data(1, "short")));
}

// The converter module: operation selector, frame fault selector and value, then the reply
// payload of the operation's command code.
void lxmFrameSeeds() {
    // The braces build a string of exactly three bytes, so zero selectors are kept as NULs in
    // front of the payload.
    auto frame = [](char op, char fault, char value, std::string payload) {
        return std::string{op, fault, value} + payload;
    };
    seed("lxm_frames", "type", frame(0, 0, 0, std::string(1, '\x17')));
    seed("lxm_frames", "sn", frame(1, 0, 0, std::string("F0ZZ-0952\0\0\0\0\0\0\0", 16)));
    seed("lxm_frames", "fw", frame(3, 0, 0, std::string("\x03\x01\x00\x00", 4)));
    seed("lxm_frames", "limit", frame(4, 0, 0, std::string("\x40\x4b\x4c\x00\x00\x2d\x31\x01", 8)));
    seed("lxm_frames", "state", frame(6, 0, 0, std::string("\x00\x00\x01\x00", 4)));
    seed("lxm_frames", "bad_echo", frame(7, 2, 0x34, std::string("\x00\x8d\x5b\x00", 4)));
    seed("lxm_frames", "ret_code", frame(8, 3, 3, std::string("\x01\x00", 2)));
    seed("lxm_frames", "long", frame(2, 0, 0, std::string(4096, '\x7f')));
}

// The surface controller: its module information (the direct reader, and over loopback
// at firmware 1.0.0 and 0.0.0.5) and its blocks (a stream to cut, words sent, a slot written,
// each followed by the controller's reply).
void surfaceSeeds() {
    const std::string info = sim::SurfaceController::defaultFeInfo();
    seed("surface_module_info", "direct", std::string(1, '\x00') + info);
    seed("surface_module_info", "fw100", std::string(1, '\x05') + info);
    seed("surface_module_info", "fw0005", std::string(1, '\x03') + info);
    // Written as a Python literal, with single quotes and True, which strict JSON does not allow.
    seed("surface_module_info", "quoted",
         std::string(1, '\x05') +
             "{'1': {'module_sn': 'M', 'freq': 3500, 'hw_ver': 1, 'fpga_ver': '0.1', "
             "'element_spacing': [42000, 42000], 'antenna_size': [10, 10], "
             "'driver_size': [10, 20], 'edge_gap_size': [1, 2, 3, 4], 'ok': True}}");
    std::string data(128, '\x01');
    // A newline and a '#' inside the binary data: a reader that looks for line ends or block marks
    // instead of counting bytes would split the block here.
    data[5] = '\n';
    data[6] = '#';
    // In "#3128" the 3 says that three digits follow, and they give the length, 128. The last
    // block, "#212ab", announces 12 bytes but only two follow, so the stream ends inside it.
    seed("surface_block", "stream",
         std::string(1, '\x00') + "SET_PATTERN_ID_DATA#3128" + data + "\r\nGET_SN\r\nX #212ab");
    // The byte after the selector is a quarter of the data length: 0x20 (32) for 128 bytes here, 3
    // for 12 bytes in the next seed.
    seed("surface_block", "words", std::string(1, '\x01') + '\x20' + data + "OK\r\n");
    seed("surface_block", "refused", std::string(1, '\x01') + '\x03' + data.substr(0, 12) + "\xff");
    seed("surface_block", "slot", std::string(1, '\x02') + data + "OK\r\n");
    // Long inputs: nesting deeper than any recursion may go, a reply past the text cap.
    seed("surface_module_info", "deep",
         std::string(1, '\x01') + "{'1': " + std::string(60000, '[') + std::string(60000, ']') +
             "}");
    seed("surface_block", "long",
         std::string(1, '\x01') + '\x40' + std::string(256, '\x7f') + std::string(100000, 'A') +
             "\r\n");
}

// The detector's reply lines, each after its operation byte (0 power, 1 voltage, 2
// start-up, 3 calibration); a line past the connection's cap among them.
void pdReplySeeds() {
    auto op = [](char o, const std::string& line) { return std::string(1, o) + line; };
    seed("pd_reply", "power", op(0, R"({"RetCode": 0, "RetMsg": "OK", "RetData": [-20.5]})"));
    // The largest signed 64-bit integer, where a voltage reply could also carry a fraction.
    seed("pd_reply", "volt_int", op(1, R"({"RetCode": 0, "RetData": [9223372036854775807]})"));
    seed("pd_reply", "not_started", op(0, R"({"RetCode": 17, "RetMsg": "detector not started"})"));
    seed("pd_reply", "started_already", op(2, R"({"RetCode": 75, "RetData": [0]})"));
    // RetData is a bare number here, not a list as in the other replies that carry it.
    seed("pd_reply", "bare", op(1, R"({"RetCode": 0, "RetData": 7})"));
    seed("pd_reply", "cali_refused",
         op(3, R"({"RetCode": 75, "RetMsg": "calibration refused: 28GHz", "RetData": [-1]})"));
    seed(
        "pd_reply", "long",
        op(0, R"({"RetCode": 0, "RetMsg": ")" + std::string(70000, 'x') + R"(", "RetData": [1]})"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    setLogSink(nullptr);
    out = argv[1];
    // Scratch space inside the corpus folder for the seeders that need real files; creating it
    // also creates the corpus folder when that is missing.
    const fs::path work = out / ".work";
    fs::create_directories(work);
    caliSeeds(work);
    kitSeeds(work);
    beamSeeds(work);
    replySeeds();
    dfuSeeds();
    lxmFrameSeeds();
    surfaceSeeds();
    pdReplySeeds();
    // Must come after the seeders, which read their generated files back from here; once it is
    // gone, only the target folders they wrote are left behind.
    fs::remove_all(work);
    return 0;
}
