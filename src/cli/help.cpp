// The help screens and usage lines, generated from the definition tables.

#include <algorithm>

#include "cli/cli.h"
#include "util/format.h"
#include "util/text.h"

namespace kelvane::cli {
namespace {

// Text shared by the "help" row of the top-level Commands section and the first line of
// help_subcommand_text.
constexpr std::string_view HELP_ABOUT = "Print this message or the help of the given subcommand(s)";

// Measured in characters as counted by util::char_count: a widest left column of 50 characters
// makes render_section put each description on its own indented line, while one of 48 keeps the
// side-by-side layout.
constexpr std::size_t MAX_LEFT_WIDTH = 48;

// One row of a help section: the left column and the description.
struct HelpRow {
  std::string left;
  std::string text;
};

// The width is counted in characters rather than bytes, so padding still lines up when a left
// column holds multibyte text. With lefts "  -h, --help" (12) and "  -V, --version" (15), the
// width is 15, so the first row gets 3 pad spaces plus the 2-space gap before "Print help". A row
// with empty text prints only its left column.
std::string render_section(std::string_view title, const std::vector<HelpRow>& rows) {
  std::size_t width = 0;
  for (const auto& r : rows) {
    width = std::max(width, util::char_count(r.left));
  }
  std::string out = std::string(title) + ":\n";
  // A very wide left column would push every description far right: put them under it instead.
  bool next_line = width > MAX_LEFT_WIDTH;
  for (const auto& r : rows) {
    if (r.text.empty()) {
      out += r.left + "\n";
    } else if (next_line) {
      out += r.left + "\n          " + r.text + "\n";
    } else {
      out += util::pad_right(r.left, width) + "  " + r.text + "\n";
    }
  }
  return out;
}

// The parts come in a fixed order: help, then default, then the possible values. append adds a
// separating space only when text is already non-empty, so an argument with no help and default
// "5" gives just "[default: 5]".
std::string option_description(const ArgDef& arg) {
  std::string text(arg.help);
  auto append = [&text](const std::string& part) { text += text.empty() ? part : " " + part; };
  if (arg.default_value) {
    append("[default: " + std::string(*arg.default_value) + "]");
  }
  if (arg.kind == ValueKind::Format) {
    std::string names;
    for (auto name : output_format::possible_value_names()) {
      names += (names.empty() ? "" : ", ") + std::string(name);
    }
    append("[possible values: " + names + "]");
  }
  return text;
}

// The six-space indent puts option long names in the same column as the "--help" of the "  -h,
// --help" row.
HelpRow option_row(const ArgDef& arg) {
  return {"      " + arg_display(arg), option_description(arg)};
}

// Only the top level lists -V; subcommand help gets -h alone.
std::vector<HelpRow> help_flag_rows(bool with_version) {
  std::vector<HelpRow> rows = {{"  -h, --help", "Print help"}};
  if (with_version) {
    rows.push_back({"  -V, --version", "Print version"});
  }
  return rows;
}

// Subcommands whose listed field is false are left out; the help row always comes last, and global
// options precede the help flags.
std::string top_help(std::string_view program) {
  std::string out = std::string(ABOUT) + "\n\n" + usage_line(program, nullptr) + "\n\n";
  std::vector<HelpRow> commands;
  for (const auto& sub : subcommands()) {
    if (sub.listed) {
      commands.push_back({"  " + std::string(sub.name), std::string(sub.about)});
    }
  }
  commands.push_back({"  help", std::string(HELP_ABOUT)});
  out += render_section("Commands", commands) + "\n";
  std::vector<HelpRow> options;
  for (const auto& arg : global_options()) {
    options.push_back(option_row(arg));
  }
  for (auto& row : help_flag_rows(true)) {
    options.push_back(std::move(row));
  }
  return out + render_section("Options", options);
}

}  // namespace

// Keeps only the last path component, so "/usr/bin/tool" becomes "tool". It falls back to
// PROGRAM_NAME when that component is empty (argv0 empty or ending in a separator) or is not valid
// UTF-8.
std::string program_name(std::string_view argv0) {
  std::string file = std::filesystem::path(std::string(argv0)).filename().native();
  if (file.empty() || !util::is_valid_utf8(file)) {
    return std::string(PROGRAM_NAME);
  }
  return file;
}

// A positional shows as "<VALUE>", a flag as "--name", and any other option as "--name <VALUE>".
std::string arg_display(const ArgDef& arg) {
  if (arg.positional()) {
    return "<" + std::string(arg.value_name) + ">";
  }
  std::string out = "--" + std::string(arg.long_name);
  if (arg.kind != ValueKind::Flag) {
    out += " <" + std::string(arg.value_name) + ">";
  }
  return out;
}

// With no subcommand the line is generic. Otherwise, required options are shown after [OPTIONS]
// and before the positionals, each group in table order.
std::string usage_line(std::string_view program, const CommandDef* sub) {
  std::string out = "Usage: " + std::string(program);
  if (sub == nullptr) {
    return out + " [OPTIONS] <COMMAND>";
  }
  out += " " + std::string(sub->name) + " [OPTIONS]";
  for (const auto& arg : sub->args) {
    if (arg.required && !arg.positional()) {
      out += " " + arg_display(arg);
    }
  }
  for (const auto& arg : sub->args) {
    if (arg.positional()) {
      out += " " + arg_display(arg);
    }
  }
  return out;
}

// Option rows list the subcommand's own options, then the globals, then -h. The Arguments section
// appears only if there is a positional, and its rows show the help text without default or
// possible values.
std::string help_text(std::string_view program, const CommandDef* sub) {
  if (sub == nullptr) {
    return top_help(program);
  }
  std::string out = std::string(sub->about) + "\n\n" + usage_line(program, sub) + "\n\n";
  std::vector<HelpRow> positionals;
  std::vector<HelpRow> options;
  for (const auto& arg : sub->args) {
    if (arg.positional()) {
      positionals.push_back({"  " + arg_display(arg), std::string(arg.help)});
    } else {
      options.push_back(option_row(arg));
    }
  }
  for (const auto& arg : global_options()) {
    options.push_back(option_row(arg));
  }
  for (auto& row : help_flag_rows(false)) {
    options.push_back(std::move(row));
  }
  if (!positionals.empty()) {
    out += render_section("Arguments", positionals) + "\n";
  }
  return out + render_section("Options", options);
}

// The help of "help" itself, written out by hand because "help" has no CommandDef.
std::string help_subcommand_text(std::string_view program) {
  return std::string(HELP_ABOUT) + "\n\nUsage: " + std::string(program) + " help [COMMAND]\n\n" +
         render_section("Arguments", {{"  [COMMAND]", "Print help for the subcommand"}});
}

}  // namespace kelvane::cli
