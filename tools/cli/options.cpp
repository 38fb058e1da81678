/*
 * Turns a subcommand's raw arguments into checked values in two stages. parse_args sorts them into
 * option texts, keyed by long name, and positional arguments, judging only whether an option
 * exists and has a value where it needs one. The other functions then read that result by name and
 * convert the texts, so a malformed number or protocol surfaces only when its reader is called.
 * Bad input at either stage ends in UsageError.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "timing.h"

namespace nfcli {

// Walks the arguments once, left to right; options and positionals may be mixed. `specs` is taken
// by value so that the shared options can be appended, and it must not grow after that, because
// `option` points into it.
ParsedArgs parse_args(const std::vector<std::string>& args, std::vector<OptionSpec> specs) {
    specs.push_back({"batch-size", 0, true});
    specs.push_back({"batch-bytes", 0, true});
    specs.push_back({"max-line", 0, true});
    specs.push_back({"strict", 0, false});
    specs.push_back({"quiet", 'q', false});
    specs.push_back({"timings", 0, false});
    specs.push_back({"help", 'h', false});
    ParsedArgs parsed;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is shorter than two characters and so counts as positional, as does
        // everything after "--".
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        const OptionSpec* option = nullptr;
        std::string value;
        // Kept apart from `value` because an inline value may be empty: "--name=" supplies an
        // empty text and does not consume the next argument.
        bool has_inline_value = false;
        if (arg[1] == '-') {
            std::string name = arg.substr(2);
            // Only the first '=' splits, so "--name=a=b" gives the value "a=b".
            const std::size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                has_inline_value = true;
            }
            for (const OptionSpec& s : specs)
                if (name == s.long_name)
                    option = &s;
            if (option == nullptr)
                throw UsageError("unknown option '--" + name + "'");
            if (has_inline_value && !option->takes_value)
                throw UsageError("option '--" + name + "' takes no value");
        } else {
            for (const OptionSpec& s : specs)
                if (s.short_name != 0 && arg[1] == s.short_name)
                    option = &s;
            if (option == nullptr)
                throw UsageError("unknown option '" + arg.substr(0, 2) + "'");
            // The rest of a short option is its value, so "-pdns" means "dns". Flags cannot be
            // bundled: "-qh" is refused.
            if (arg.size() > 2) {
                if (!option->takes_value)
                    throw UsageError("option '" + arg.substr(0, 2) + "' takes no value");
                value = arg.substr(2);
                has_inline_value = true;
            }
        }
        const std::string shown = std::string("--") + option->long_name;
        if (option->takes_value && !has_inline_value) {
            if (i + 1 >= args.size())
                throw UsageError("option '" + shown + "' needs a value");
            // The next argument is taken whatever it looks like, so a negative number can follow
            // its option.
            value = args[++i];
        }
        // Short and long forms share one key, so "-p dns --protocol=tls" counts as given twice. A
        // repeated flag is harmless.
        if (parsed.values.count(option->long_name) != 0 && option->takes_value)
            throw UsageError("option '" + shown + "' given twice");
        parsed.values[option->long_name] = value;
    }
    return parsed;
}

double number_option(const ParsedArgs& args, const std::string& name, double fallback) {
    if (!args.has(name))
        return fallback;
    const std::string text = args.get(name);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // strtod accepts "inf" and "nan", hence the isfinite test. An empty text would otherwise pass
    // as 0, since `end` already points at the terminator.
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v))
        throw UsageError("option '--" + name + "' needs a number, not '" + text + "'");
    return v;
}

namespace {

// A whole number of digits only (no sign, no spaces), optionally followed
// by k, M or G (times 1024, 1024^2, 1024^3), from `low` to `high`.
std::size_t count_option(const ParsedArgs& args, const std::string& name, std::size_t fallback,
                         bool suffixes, unsigned long long low, unsigned long long high) {
    if (!args.has(name))
        return fallback;
    const std::string text = args.get(name);
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    unsigned long long scale = 1;
    // At least one digit and at most 15 keep stoull below from throwing its own exceptions.
    bool ok = digits > 0 && digits <= 15;
    if (ok && digits < text.size()) {
        const std::string suffix = text.substr(digits);
        if (suffixes && (suffix == "k" || suffix == "K"))
            scale = 1ULL << 10;
        else if (suffixes && suffix == "M")
            scale = 1ULL << 20;
        else if (suffixes && suffix == "G")
            scale = 1ULL << 30;
        else
            ok = false;
    }
    // "64k" gives 64 * 1024 = 65536.
    const unsigned long long n = ok ? std::stoull(text.substr(0, digits)) * scale : 0;
    if (!ok || n < low || n > high)
        throw UsageError("option '--" + name + "' needs a whole number from " +
                         std::to_string(low) + " to " + std::to_string(high) +
                         (suffixes ? " (or with k, M or G)" : "") + ", not '" +
                         printable(text, 40) + "'");
    return static_cast<std::size_t>(n);
}

}  // namespace

// Each default in CommonOptions doubles as the fallback for its option.
CommonOptions common_options(const ParsedArgs& args) {
    CommonOptions o;
    o.batch_size = count_option(args, "batch-size", o.batch_size, false, 1, 100000000ULL);
    o.batch_bytes = count_option(args, "batch-bytes", o.batch_bytes, true, 1, 1ULL << 40);
    o.max_line = count_option(args, "max-line", o.max_line, true, 1, 1ULL << 40);
    o.strict = args.has("strict");
    o.quiet = args.has("quiet");
    if (args.has("timings"))
        enable_timings();
    return o;
}

// Proto::other means "not given" to the caller; a name that maps to it is refused even when the
// option is optional.
Proto protocol_option(const ParsedArgs& args, bool required) {
    if (!args.has("protocol")) {
        if (required)
            throw UsageError("option '-p' (--protocol) is required: flow, http, dns or tls");
        return Proto::other;
    }
    const std::string name = args.get("protocol");
    const Proto p = proto_from_name(name);
    if (p == Proto::other)
        throw UsageError("unknown protocol '" + name + "': use flow, http, dns or tls");
    return p;
}

}  // namespace nfcli
