/*
 * Gathers bind functions from static registrars, then calls them sorted by order and name.
 */
#include "registry.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace qrnpy {

namespace {
struct Entry {
    int order;
    std::string name;
    BindFn fn;
};
std::vector<Entry>& entries() {
    // Built on first use, so registrars in any source file can add to it during static
    // initialisation.
    static std::vector<Entry> e;
    return e;
}
}  // namespace

BindRegistrar::BindRegistrar(int order, const char* name, BindFn fn) {
    entries().push_back({order, name, fn});
}

void runRegisteredBindings(py::module_& m, py::module_& sim) {
    auto list = entries();
    std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
        // The name breaks ties, as static initialisation order across source files is unspecified.
        return std::tie(a.order, a.name) < std::tie(b.order, b.name);
    });
    for (const auto& e : list) e.fn(m, sim);
}

}  // namespace qrnpy
