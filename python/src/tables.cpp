// The engine's tables and rules that the Python front reads instead of restating them: the
// metric codes, proxima's reading of K and its output limit, the host's array size limit and
// the host's catalogue of identifiers.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>

#include "fl/except.h"
#include "proxima/entry/codes.h"
#include "proxima/entry/reading.h"

namespace py = pybind11;

namespace {

using quant::proxima::ArgKind;
using quant::proxima::Distance;
using quant::proxima::MetricCode;

// Gives Python None for a metric without an extra argument, so the front can test for None instead
// of comparing words.
py::object argWord(ArgKind kind) {
    switch (kind) {
        case ArgKind::None:
            return py::none();
        case ArgKind::Exponent:
            return py::str("exponent");
        case ArgKind::Weights:
            return py::str("weights");
        case ArgKind::Matrix:
            return py::str("matrix");
    }
    // Reached only by a value outside the listed kinds. With no default label, a compiler that
    // warns about unhandled enumerators can point at a kind added later.
    return py::none();
}

// These words, like those of argWord and kindWord, are what Python code compares against, so
// changing one changes the interface.
const char* distanceWord(Distance distance) {
    switch (distance) {
        case Distance::Value:
            return "value";
        case Distance::Root:
            return "root";
        case Distance::Power:
            return "power";
    }
    return "";
}

// The steps in the order they are applied.
py::tuple prepareWords(unsigned prepare) {
    // prepare is a set of bits, and several may be set at once. The order of the tests, not the
    // bit values, fixes the order of the tuple: kUnit together with kCentre gives ("centre",
    // "unit").
    py::list steps;
    if (prepare & quant::proxima::kRank) steps.append("rank");
    if (prepare & quant::proxima::kCentre) steps.append("centre");
    if (prepare & quant::proxima::kUnit) steps.append("unit");
    if (prepare & quant::proxima::kTruth) steps.append("truth");
    return py::tuple(steps);
}

py::dict metricRow(const MetricCode& m) {
    py::list aliases;
    // The alias table may hold null entries, which are skipped, so the tuple contains real aliases
    // only and may be empty.
    for (const char* alias : m.aliases)
        if (alias) aliases.append(alias);
    py::dict row;
    row["code"] = m.code;
    row["name"] = m.name;
    row["aliases"] = py::tuple(aliases);
    row["arg"] = argWord(m.arg);
    row["distance"] = distanceWord(m.distance);
    row["prepare"] = prepareWords(m.prepare);
    row["scipy_weighs"] = m.scipyWeighs;
    row["weighted"] = m.weighted;
    row["estimates"] = m.estimates;
    row["engine_only"] = m.engineOnly;
    // A null weightedCode becomes None. The explicit py::object gives both branches of the
    // conditional a common type, which py::str and py::none do not offer by themselves.
    row["weighted_code"] = m.weightedCode ? py::object(py::str(m.weightedCode)) : py::none();
    return row;
}

// The docstring of error_catalogue lists these same three words, so the two have to change
// together.
const char* kindWord(fl::except::ErrorKind kind) {
    switch (kind) {
        case fl::except::ErrorKind::Inputs:
            return "inputs";
        case fl::except::ErrorKind::Memory:
            return "memory";
        case fl::except::ErrorKind::Host:
            return "host";
    }
    return "";
}

}  // namespace

void defineTables(py::module_& m) {
    m.def(
        "metric_table",
        [] {
            // The rows are built afresh on each call, so a caller that alters one of the dicts
            // does not affect what the next call returns.
            py::list rows;
            for (const MetricCode& code : quant::proxima::kMetricCodes)
                rows.append(metricRow(code));
            return py::tuple(rows);
        },
        "proxima's metric codes, one dict per code, in the table's order.");
    m.def(
        "decode_k",
        [](double s, std::uint64_t nx) {
            const auto k = quant::proxima::decodeK(s, nx);
            // An invalid K raises before count and sign are read. The message formats s as Python
            // does, so 0.5 appears as 0.5 and not with the padded zeros of std::to_string.
            if (!k.valid)
                throw py::value_error("K must have a finite magnitude of 1 or more, not " +
                                      std::string(py::str(py::float_(s))));
            return py::make_tuple(k.count, k.sign);
        },
        py::arg("k"), py::arg("nx"), "proxima's (count, sign) for K (a double) and nx points.");
    // Set once, when the module is defined, unlike the tables above and below, which are
    // functions.
    m.attr("MAX_OUTPUT") = quant::proxima::kMaxOutput;
    // Every size of a host array, and its element count, fits the host's size type.
    m.attr("MAX_INPUT") = std::uint64_t(std::numeric_limits<yxSize>::max());
    m.def(
        "error_catalogue",
        [] {
            py::list rows;
            // Each entry becomes an (identifier, kind) pair in the catalogue's own order.
            for (const fl::except::CatalogueEntry& e : fl::except::catalogue())
                rows.append(py::make_tuple(e.identifier, kindWord(e.kind)));
            return py::tuple(rows);
        },
        "Every identifier of the host's catalogue with its kind: \"inputs\", \"memory\", "
        "\"host\".");
}
