/*
 * Builds a fixed calibration tree in code and hands out one shared instance of it. build() makes
 * the inner levels first, through small helpers for leaves and ranges, and moves each finished
 * level into its parent. The maps keep insertion order, so the order of the set() calls is the key
 * order a reader of the table sees.
 */
#include "tables/tile_cali_table.h"

namespace qrn::tables {

namespace {

Value pair(double lo, double hi) {
    return Value::list({Value(lo), Value(hi)});
}

CaliItem leaf(Value v) {
    return CaliItem::of(std::move(v));
}

// Makes the level of one mode. The arguments come as two groups of three, horizontal before
// vertical, and the compiler cannot tell swapped groups apart.
CaliItem polarRanges(Value offsetH, Value comH, double eleH, Value offsetV, Value comV,
                     double eleV) {
    CaliItem mode = CaliItem::level();
    CaliItem h = CaliItem::level();
    h.map->set("OFFSET", leaf(std::move(offsetH)));
    h.map->set("COMDR", leaf(std::move(comH)));
    h.map->set("ELEDR", leaf(Value(eleH)));
    CaliItem v = CaliItem::level();
    v.map->set("OFFSET", leaf(std::move(offsetV)));
    v.map->set("COMDR", leaf(std::move(comV)));
    v.map->set("ELEDR", leaf(Value(eleV)));
    mode.map->set("HORIZON", std::move(h));
    mode.map->set("VERTICAL", std::move(v));
    return mode;
}

CaliMapPtr build() {
    auto t = std::make_shared<CaliMap>();
    t->set("VER", leaf(Value("3.0.0")));
    t->set("SN", leaf(Value("K1753R046-28")));
    t->set("FCENTER", leaf(Value(28)));

    CaliItem dr = CaliItem::level();
    CaliItem drTx = CaliItem::level();
    drTx.map->set("HORIZON", leaf(pair(-9.5, 5.0)));
    drTx.map->set("VERTICAL", leaf(pair(-8.0, 7.0)));
    CaliItem drRx = CaliItem::level();
    drRx.map->set("HORIZON", leaf(pair(-5.0, 10.0)));
    drRx.map->set("VERTICAL", leaf(pair(-6.0, 9.0)));
    dr.map->set("TX", std::move(drTx));
    dr.map->set("RX", std::move(drRx));
    t->set("DR", std::move(dr));

    Value tc = Value::list({Value(8), Value(3), Value(2), Value(11)});
    Value zeros = Value::list({Value(0), Value(0), Value(0), Value(0)});
    CaliItem board = CaliItem::level();
    CaliItem tcLevel = CaliItem::level();
    tcLevel.map->set("TEMPADC", leaf(Value(37)));
    tcLevel.map->set("HORIZON", leaf(tc));
    tcLevel.map->set("VERTICAL", leaf(tc));
    board.map->set("TC", std::move(tcLevel));
    // The low end of each COMDR pair equals that of the DR pair for the same mode and polarisation
    // above: TX horizontal starts at -9.5 in both.
    board.map->set("TX", polarRanges(zeros, pair(-9.5, -2.0), 7.0, zeros, pair(-8.0, -0.5), 7.5));
    board.map->set("RX", polarRanges(zeros, pair(-5.0, 2.5), 4.0, zeros, pair(-6.0, 1.5), 5.5));
    t->set("BOARD_1", std::move(board));
    return t;
}

}  // namespace

const CaliMapPtr& tileCaliTable() {
    // A function-local static is initialised once even when threads race to it. The const covers
    // the pointer, not the map, so a change made through it would reach every holder.
    static const CaliMapPtr table = build();
    return table;
}

}  // namespace qrn::tables
