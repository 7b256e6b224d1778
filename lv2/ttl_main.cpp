// Writes the LV2 bundle's Turtle from the table of parameters and the factory patches:
//
//     keysynth_lv2_ttl BUNDLE_DIR BINARY PATCH...
//
// manifest.ttl names the plugin and its presets, keysynth.ttl its ports (one control port
// per row of the table), presets.ttl one pset:Preset per patch file, named after the file.
// A patch file that cannot be read ends the build with its path and line.
#include "engine/patch.hpp"
#include "lv2/plugin_ports.hpp"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Each of the three files begins with this same prefix block, so every file can be read by itself.
const char PREFIXES[] = "@prefix atom:  <http://lv2plug.in/ns/ext/atom#> .\n"
                        "@prefix doap:  <http://usefulinc.com/ns/doap#> .\n"
                        "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
                        "@prefix midi:  <http://lv2plug.in/ns/ext/midi#> .\n"
                        "@prefix pset:  <http://lv2plug.in/ns/ext/presets#> .\n"
                        "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
                        "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
                        "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                        "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
                        "@prefix urid:  <http://lv2plug.in/ns/ext/urid#> .\n\n";

// Indexed by wave - 1 for the Waveform codes 1 to 5 (SINE to NOISE), in that order.
const char* const WAVEFORMS[] = {"sine", "saw", "saw with offset", "square", "noise"};

// A parameter's name as an LV2 symbol: letters, digits and underscores.
std::string symbolOf(const char* name) {
    // Only dots become underscores; any other character of the name is kept as it is.
    std::string symbol = name;
    for (char& c : symbol)
        if (c == '.') c = '_';
    return symbol;
}

// Formats a value as a Turtle decimal: %.9g keeps enough digits for a float to read back exactly,
// and ".0" is added when there is no point or exponent, so 440 is written "440.0" and not read as
// an integer, while 0.005 stays "0.005".
std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", value);
    std::string result = text;
    if (result.find_first_of(".e") == std::string::npos) result += ".0";
    return result;
}

// The patch file's name without its folder: "02-vibrato-organ".
std::string baseName(const std::string& path) {
    // Only '/' counts as a separator, and any extension stays: "patches/02-vibrato-organ" gives
    // "02-vibrato-organ", and a path with no slash is returned whole.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The manifest and presets.ttl both build the preset's URI here from the same name, which is how a
// host matches the two entries.
std::string presetUri(const std::string& name) {
    return std::string(KEYSYNTH_LV2_URI) + ":preset:" + name;
}

// The four fixed ports use indices 0 to 3, matching the PORT_ constants. The text is left open
// after each "]" so that every later port can add " , [", and the final " ." ends the statement.
std::string pluginTtl() {
    std::string ttl = PREFIXES;
    ttl += "<" KEYSYNTH_LV2_URI ">\n"
           "    a lv2:InstrumentPlugin ;\n"
           "    doap:name \"keysynth\" ;\n"
           "    lv2:optionalFeature lv2:hardRTCapable ;\n"
           "    lv2:requiredFeature urid:map ;\n"
           "    lv2:extensionData state:interface ;\n"
           "    lv2:port [\n"
           "        a lv2:InputPort , atom:AtomPort ;\n"
           "        atom:bufferType atom:Sequence ;\n"
           "        atom:supports midi:MidiEvent ;\n"
           "        lv2:designation lv2:control ;\n"
           "        lv2:index 0 ;\n"
           "        lv2:symbol \"midi_in\" ;\n"
           "        lv2:name \"MIDI in\"\n"
           "    ] , [\n"
           "        a lv2:OutputPort , lv2:AudioPort ;\n"
           "        lv2:index 1 ;\n"
           "        lv2:symbol \"left\" ;\n"
           "        lv2:name \"Left\"\n"
           "    ] , [\n"
           "        a lv2:OutputPort , lv2:AudioPort ;\n"
           "        lv2:index 2 ;\n"
           "        lv2:symbol \"right\" ;\n"
           "        lv2:name \"Right\"\n"
           "    ] , [\n"
           "        a lv2:OutputPort , lv2:ControlPort ;\n"
           "        lv2:index 3 ;\n"
           "        lv2:symbol \"latency\" ;\n"
           "        lv2:name \"Latency\" ;\n"
           "        lv2:designation lv2:latency ;\n"
           "        lv2:portProperty lv2:reportsLatency , lv2:integer ;\n"
           "        units:unit units:frame\n"
           "    ]";
    // Each parameter row becomes port PORT_FIRST_PARAMETER + id, named by symbolOf, which is the
    // same symbol the presets use.
    for (int id = 0; id < PARAMETER_COUNT; ++id) {
        const Parameter& row = PARAMETERS[id];
        ttl += " , [\n"
               "        a lv2:InputPort , lv2:ControlPort ;\n"
               "        lv2:index " +
               std::to_string(PORT_FIRST_PARAMETER + id) +
               " ;\n"
               "        lv2:symbol \"" +
               symbolOf(row.name) +
               "\" ;\n"
               "        lv2:name \"" +
               row.name +
               "\" ;\n"
               "        rdfs:comment \"" +
               row.unit + "\" ;\n";
        // The default, minimum and maximum all go through number(), so each one is a decimal
        // literal.
        ttl += "        lv2:default " + number(row.defaultValue) + " ;\n";
        ttl += "        lv2:minimum " + number(row.minimum) + " ;\n";
        ttl += "        lv2:maximum " + number(row.maximum);
        // The unit text must match exactly to get a units:unit; any other unit appears only in
        // rdfs:comment.
        if (std::string(row.unit) == "Hz") ttl += " ;\n        units:unit units:hz";
        if (std::string(row.unit) == "semitones")
            ttl += " ;\n        units:unit units:semitone12TET";
        // A waveform port is declared as an integer enumeration with one labelled scale point per
        // code from 1 to 5.
        if (row.waveform) {
            ttl += " ;\n        lv2:portProperty lv2:integer , lv2:enumeration";
            for (int wave = 1; wave <= 5; ++wave)
                ttl += std::string(wave == 1 ? " ;\n        lv2:scalePoint " : " , ") +
                       "[ rdfs:label \"" + WAVEFORMS[wave - 1] + "\" ; rdf:value " + number(wave) +
                       " ]";
        }
        ttl += "\n    ]";
    }
    ttl += " .\n";
    return ttl;
}

} // namespace

int main(int argc, char** argv) {
    // Both the bundle folder and the binary are required. Patch arguments are optional: with none,
    // presets.ttl holds only the prefixes.
    if (argc < 3) {
        std::fprintf(stderr, "usage: keysynth_lv2_ttl BUNDLE_DIR BINARY PATCH...\n");
        return 2;
    }
    const std::string bundle = argv[1], binary = argv[2];
    std::string manifest = PREFIXES;
    manifest += "<" KEYSYNTH_LV2_URI ">\n"
                "    a lv2:Plugin , lv2:InstrumentPlugin ;\n"
                "    lv2:binary <" +
                binary +
                "> ;\n"
                "    rdfs:seeAlso <keysynth.ttl> .\n";
    std::string presets = PREFIXES;
    for (int i = 3; i < argc; ++i) {
        // Each file is read over a fresh copy of the defaults, so no value carries over from the
        // previous patch.
        Patch patch = Patch::defaults();
        std::string error;
        // Exiting here happens before anything is written, so a bad patch leaves the bundle's
        // files untouched.
        if (!readPatchFile(argv[i], patch, error)) {
            std::fprintf(stderr, "keysynth_lv2_ttl: %s\n", error.c_str());
            return 2;
        }
        const std::string name = baseName(argv[i]);
        // The manifest only declares the preset and points to presets.ttl. The port values go into
        // presets.ttl.
        manifest += "\n<" + presetUri(name) +
                    ">\n"
                    "    a pset:Preset ;\n"
                    "    lv2:appliesTo <" KEYSYNTH_LV2_URI "> ;\n"
                    "    rdfs:seeAlso <presets.ttl> .\n";
        presets += "<" + presetUri(name) +
                   ">\n"
                   "    a pset:Preset ;\n"
                   "    lv2:appliesTo <" KEYSYNTH_LV2_URI "> ;\n"
                   "    rdfs:label \"" +
                   name + "\" ;\n    lv2:port ";
        // Every parameter gets a pset:value, keyed by the same symbol as its port in keysynth.ttl.
        for (int id = 0; id < PARAMETER_COUNT; ++id)
            presets += std::string(id == 0 ? "[\n" : " , [\n") + "        lv2:symbol \"" +
                       symbolOf(PARAMETERS[id].name) + "\" ;\n        pset:value " +
                       number(patch.values[id]) + "\n    ]";
        presets += " .\n\n";
    }
    // The files are written in order: manifest.ttl, then presets.ttl, then keysynth.ttl. A failed
    // write returns 1 but leaves the files already written in place.
    const std::pair<const char*, const std::string*> files[] = {{"manifest.ttl", &manifest},
                                                                {"presets.ttl", &presets}};
    const std::string plugin = pluginTtl();
    for (const auto& [name, text] : files) {
        std::ofstream out(bundle + "/" + name);
        if (!(out << *text)) return 1;
    }
    std::ofstream out(bundle + "/keysynth.ttl");
    // Exit 0 only when all three files were written.
    return (out << plugin) ? 0 : 1;
}
