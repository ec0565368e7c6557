#pragma once
// Option values and the options record.
//
// A field holds a whole number, a real number, a text or nothing. Values set
// by the host are stored unchanged, so readers check the kind they need:
// the text "1" is not the number 1.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <od_pred/ordered_map.h>

namespace odp {

using option_value = std::variant<std::monostate, std::int64_t, double, std::string>;

// The value as a person reads it: None, 3, 1.0 (a real number always with a
// point or exponent), a text as it is.
std::string option_text(const option_value& v);

// One field per option destination, in declaration order; host code may add
// fields of new names.
class options_record {
 public:
  bool has(const std::string& name) const { return fields_.contains(name); }
  // Throws std::out_of_range naming the field when it does not exist.
  const option_value& get(const std::string& name) const;
  void set(const std::string& name, option_value value) { fields_.set(name, std::move(value)); }

  // Typed readers; each throws std::invalid_argument naming the option when
  // the stored value has another kind.
  std::int64_t whole(const std::string& name) const;   // whole number (or integral real)
  // A whole number that fits an int; anything larger is an error naming the
  // option rather than a value cut to 32 bits.
  int whole_int(const std::string& name) const;
  double number(const std::string& name) const;        // whole or real number
  std::optional<std::string> text(const std::string& name) const;  // text or nothing
  // A switch is on only when it holds exactly the text "True".
  bool switch_on(const std::string& name) const;
  // True when the field holds the number n (as a whole or a real number).
  bool equals_number(const std::string& name, double n) const;

  const ordered_map<std::string, option_value>& fields() const { return fields_; }
  // "Namespace(force_cpu=0, gpu_id=0, ...)".
  std::string to_string() const;

  bool operator==(const options_record& o) const { return fields_ == o.fields_; }

 private:
  ordered_map<std::string, option_value> fields_;
};

}  // namespace odp
