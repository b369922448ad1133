/*
 * Turns registered metrics into Prometheus text. Registration stores each name, help text and type
 * next to a pointer to the live metric; encoding walks the entries in order, writes their header
 * lines and lets each metric append its own samples. The entry list has no lock, so registration
 * has to finish before another thread encodes.
 */
#include "metrics/registry.hpp"

#include <charconv>

namespace oxbrow::metrics {

namespace {

template <class Int>
void append_integer(std::string& out, Int value) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion always fits and
  // its error code needs no check.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

// Works byte by byte, so an added backslash is not escaped again: a"b becomes a\"b.
void append_escaped_label_value(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

// Help texts escape backslash and line feed only, as the text format asks.
void append_escaped_help(std::string& out, std::string_view help) {
  for (char c : help) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

}  // namespace

namespace text {

// Names and values pair up by index; label_values must be at least as long as label_names, since
// nothing checks it.
void append_series_name(std::string& out, std::string_view name,
                        std::span<const std::string_view> label_names,
                        std::span<const std::string_view> label_values) {
  out += name;
  if (label_names.empty()) return;
  out += '{';
  for (std::size_t i = 0; i < label_names.size(); ++i) {
    if (i != 0) out += ',';
    out += label_names[i];
    out += "=\"";
    append_escaped_label_value(out, label_values[i]);
    out += '"';
  }
  out += '}';
}

void append_value(std::string& out, std::uint64_t value) { append_integer(out, value); }
void append_value(std::string& out, std::int64_t value) { append_integer(out, value); }

}  // namespace text

namespace {

template <class Int>
void append_plain_sample(std::string& out, std::string_view sample_name, Int value) {
  out += sample_name;
  out += ' ';
  text::append_value(out, value);
  out += '\n';
}

}  // namespace

void Counter::write_samples(std::string& out, std::string_view sample_name) const {
  append_plain_sample(out, sample_name, value());
}

void Gauge::write_samples(std::string& out, std::string_view sample_name) const {
  append_plain_sample(out, sample_name, value());
}

// A counter registered as "hits" keeps that name in its header lines, while its samples read
// "hits_total". The collector is held by address, so it must stay in place for as long as the
// registry encodes.
void Registry::add_entry(std::string_view name, std::string_view help, MetricType type,
                         const Collector& collector) {
  std::string sample_name(name);
  if (type == MetricType::Counter) sample_name += "_total";
  std::string full_help(help);
  full_help += '.';
  entries_.push_back(Entry{std::string(name), std::move(full_help), type, std::move(sample_name),
                           &collector});
}

void Registry::encode(std::string& out) const {
  for (const auto& entry : entries_) {
    out += "# HELP ";
    out += entry.name;
    out += ' ';
    append_escaped_help(out, entry.help);
    out += "\n# TYPE ";
    out += entry.name;
    out += entry.type == MetricType::Counter ? " counter\n" : " gauge\n";
    // A labelled family with no series writes nothing here, leaving only its header lines.
    entry.collector->write_samples(out, entry.sample_name);
  }
}

}  // namespace oxbrow::metrics
