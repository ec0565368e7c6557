/*
 * Reads a network definition in one pass and collects its layers, inputs and shapes. The lexer
 * holds one token of lookahead; the parser recurses through nested messages and hands the fields
 * to a field_sink, which stores what it knows straight into the net_decl. Messages without a sink
 * are still checked for syntax, but their content is dropped. What depends on the whole text, such
 * as pairing inputs with shapes, is settled in scan_net_definition after the parse.
 */
#include "network/files/net_definition.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "common/writable_text.h"

namespace odp {
namespace {

enum class tok { ident, number, string, punct, end };

struct token {
  // The default doubles as the end marker: advance_token leaves it alone when no text remains.
  tok kind = tok::end;
  std::string text;
  int line = 1;
  std::size_t begin = 0, end = 0;  // offsets in the text
};

// Splits the text into tokens, always keeping the next one ready; the constructor reads the first.
// It refers to the caller's text and file name, which must outlive it.
class lexer {
 public:
  lexer(const std::string& text, const std::string& file) : s_(text), file_(file) { advance(); }

  const token& peek() const { return cur_; }
  // Returns a copy because advance() overwrites cur_. A reference obtained from peek() shows the
  // following token after this call.
  token take() {
    token t = cur_;
    advance();
    return t;
  }
  [[noreturn]] void fail(const std::string& what, int line) const {
    // The file's own bytes in `what` (a NUL would end the message there,
    // control bytes would act on the terminal) are shown escaped.
    throw std::runtime_error(fmt::format("network definition file '{}' is malformed at line {}: {}",
                                         escaped_for_log(file_), line, escaped_for_log(what)));
  }

 private:
  void skip_space() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // The only place lines are counted between tokens. A comment stops before its newline, so
      // that the next round counts it.
      if (c == '\n') {
        ++line_;
        ++i_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++i_;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }

  void read_string(std::string& out) {
    const char quote = s_[i_++];
    // Kept so that an unterminated text is reported at the line where it opened.
    const int start = line_;
    while (true) {
      if (i_ >= s_.size() || s_[i_] == '\n') fail("unterminated quoted text", start);
      char c = s_[i_++];
      if (c == quote) return;
      if (c == '\\') {
        if (i_ >= s_.size()) fail("unterminated quoted text", start);
        c = s_[i_++];
        switch (c) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          default:
            // An octal escape of one to three digits: for \101, v goes 1, 8, 65, which is 'A'.
            if (c >= '0' && c <= '7') {
              int v = c - '0';
              for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++k)
                v = v * 8 + (s_[i_++] - '0');
              out += static_cast<char>(v);
            } else {
              out += c;  // \\, \', \" and anything else stand for themselves
            }
        }
      } else {
        out += c;
      }
    }
  }

  void advance() {
    skip_space();
    cur_ = token{};
    cur_.line = line_;
    // Taken after the white space is skipped, so the offset points at the token's first character.
    cur_.begin = i_;
    advance_token();
    cur_.end = i_;
  }

  void advance_token() {
    if (i_ >= s_.size()) return;
    const char c = s_[i_];
    if (c == '"' || c == '\'') {
      cur_.kind = tok::string;
      // Adjacent quoted texts join into one.
      while (i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'')) {
        read_string(cur_.text);
        skip_space();
      }
      return;
    }
    // The cast matters: the character tests are undefined for negative values, which bytes above
    // 0x7F may have as plain char.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      cur_.kind = tok::ident;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) ||
                                s_[i_] == '_' || s_[i_] == '.'))
        cur_.text += s_[i_++];
      return;
    }
    // Deliberately greedy, so that 1e-5 and 0x10 stay whole. Something like 1-2 also becomes a
    // single number token; whole_number rejects it where an integer is wanted.
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
      cur_.kind = tok::number;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) ||
                                s_[i_] == '.' || s_[i_] == '-' || s_[i_] == '+'))
        cur_.text += s_[i_++];
      return;
    }
    if (std::string_view("{}<>[]:,;").find(c) != std::string_view::npos) {
      cur_.kind = tok::punct;
      cur_.text = std::string(1, c);
      ++i_;
      return;
    }
    fail(fmt::format("unexpected character '{}'", c), line_);
  }

  const std::string& s_;
  const std::string& file_;
  std::size_t i_ = 0;
  int line_ = 1;
  token cur_;
};

// The kind is tested first, so a quoted "{" is never taken for a brace and the empty text of an
// end token is not indexed.
bool is_punct(const token& t, char c) { return t.kind == tok::punct && t.text[0] == c; }

// Receives the fields of one message as they are read.
struct field_sink {
  // The defaults ignore everything, so a sink overrides only what it needs. A null result from
  // message() makes the parser skip through that message, including the messages nested in it.
  virtual ~field_sink() = default;
  virtual void scalar(const std::string& /*name*/, const token& /*value*/) {}
  // Returns the sink for the fields of a nested message.
  virtual field_sink* message(const std::string& /*name*/, const token& /*name_token*/) {
    return nullptr;
  }
  // Called with the offset just after the message's closing brace.
  virtual void closed(std::size_t /*end*/) {}
};

class parser {
 public:
  parser(lexer& lx) : lx_(lx) {}

  // Reads fields until `close` ('\0' for the end of the text); returns the
  // offset just after it.
  std::size_t fields(field_sink* sink, char close, int depth) {
    // Each nested message is one more recursive call, so the limit bounds the stack a definition
    // can use.
    if (depth > 64) lx_.fail("messages nested too deeply", lx_.peek().line);
    while (true) {
      const token& t = lx_.peek();
      if (close == '\0' ? t.kind == tok::end : is_punct(t, close)) {
        return lx_.take().end;
      }
      if (t.kind == tok::end) lx_.fail(fmt::format("missing '{}'", close), t.line);
      if (t.kind != tok::ident)
        lx_.fail(fmt::format("expected a field name, found '{}'", t.text), t.line);
      // A copy, since the name is still needed after further tokens are taken.
      const token name_token = lx_.take();
      const std::string& name = name_token.text;
      // The colon is optional before a nested message but required before a scalar or a list.
      bool colon = false;
      if (is_punct(lx_.peek(), ':')) {
        lx_.take();
        colon = true;
      }
      const token& v = lx_.peek();
      if (is_punct(v, '{') || is_punct(v, '<')) {
        // Combines the name's offset with the line of the opening bracket; a layer takes its
        // text_begin and line from this token.
        token open = name_token;
        open.line = v.line;
        // The line above reads v first because take() replaces the token v refers to. A message
        // opened by '<' must close with '>'.
        const char end = lx_.take().text[0] == '{' ? '}' : '>';
        field_sink* inner = sink ? sink->message(name, open) : nullptr;
        const std::size_t close_end = fields(inner, end, depth + 1);
        if (inner) inner->closed(close_end);
      } else if (!colon) {
        lx_.fail(fmt::format("expected ':' or '{{' after '{}'", name), v.line);
      } else if (is_punct(v, '[')) {
        lx_.take();
        // Each element reaches the sink as a field of its own, so dim: [1, 3] equals two dim
        // fields. An empty list delivers nothing, and a comma before the closing bracket is
        // accepted.
        while (!is_punct(lx_.peek(), ']')) {
          value(sink, name);
          if (is_punct(lx_.peek(), ',')) lx_.take();
          else if (!is_punct(lx_.peek(), ']'))
            lx_.fail("expected ',' or ']' in a list", lx_.peek().line);
        }
        lx_.take();
      } else {
        value(sink, name);
      }
      if (is_punct(lx_.peek(), ',') || is_punct(lx_.peek(), ';')) lx_.take();
    }
  }

 private:
  void value(field_sink* sink, const std::string& name) {
    const token& v = lx_.peek();
    if (v.kind != tok::ident && v.kind != tok::number && v.kind != tok::string)
      lx_.fail(fmt::format("expected a value for '{}', found '{}'", name,
                           v.kind == tok::end ? std::string("end of file") : v.text),
               v.line);
    token t = lx_.take();
    // Comes before scalar(), so a refused name is never stored. Fields in messages without a sink
    // are not tested.
    if (sink && names_something(name)) refuse_control_bytes(name, t);
    if (sink) sink->scalar(name, t);
  }

  // Fields whose text names a layer, a blob, a kind or a module: messages
  // quote them, so they hold no control byte (a NUL would end a message).
  static bool names_something(const std::string& field) {
    static const char* const fields[] = {"name", "type", "bottom", "top", "input", "module", "layer"};
    for (const char* f : fields)
      if (field == f) return true;
    return false;
  }
  void refuse_control_bytes(const std::string& field, const token& t) const {
    for (const char ch : t.text) {
      // Unsigned, so that bytes of UTF-8 names do not compare as negative and pass for control
      // characters.
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7F)
        lx_.fail(fmt::format("'{}' value '{}' holds the control character \\x{:02x}, which a "
                             "name cannot hold",
                             field, t.text, c),
                 t.line);
    }
  }

  lexer& lx_;
};

// The integer a token spells, or nothing. Base 0 reads 0x10 as 16 and 010 as 8. Text left over, as
// in 3.5, and values outside the range of long long give nothing, as does a quoted number.
std::optional<std::int64_t> whole_number(const token& v) {
  if (v.kind != tok::number) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v.text.c_str(), &end, 0);
  if (errno != 0 || end == v.text.c_str() || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(n);
}

// The dims of one shape message (BlobShape).
struct shape_sink : field_sink {
  explicit shape_sink(std::vector<std::int64_t>& s) : shape(s) {}
  void scalar(const std::string& name, const token& v) override {
    // A dim that is no whole number becomes -1 instead of being dropped, so the later dims keep
    // their positions.
    if (name == "dim") shape.push_back(whole_number(v).value_or(-1));
  }
  std::vector<std::int64_t>& shape;
};

// A message holding repeated `shape` entries (input_param; the network's
// own `input_shape` entries go through the same sink, one shape each).
struct shapes_sink : field_sink {
  explicit shapes_sink(std::vector<std::vector<std::int64_t>>& s) : shapes(s) {}
  field_sink* message(const std::string& name, const token&) override {
    if (name != "shape") return nullptr;
    shapes.emplace_back();
    // Made after the vector has grown, because growth can move the shapes. The sink of the
    // previous shape is replaced here, and its message has already ended.
    current = std::make_unique<shape_sink>(shapes.back());
    return current.get();
  }
  std::vector<std::vector<std::int64_t>>& shapes;
  std::unique_ptr<shape_sink> current;
};

struct python_sink : field_sink {
  explicit python_sink(layer_decl& l) : layer(l) {}
  void scalar(const std::string& name, const token& v) override {
    if (name == "module") layer.python_module = v.text;
    else if (name == "layer") layer.python_layer = v.text;
    else if (name == "param_str") layer.python_param_str = v.text;
  }
  layer_decl& layer;
};

// The scalars of a nested message under `prefix`, into the layer's params.
struct param_sink : field_sink {
  param_sink(layer_decl& l, std::string p) : layer(l), prefix(std::move(p)) {}
  void scalar(const std::string& name, const token& v) override {
    // Values are kept as text, in file order and with repeats. A field local_size: 5 inside
    // lrn_param is stored as "lrn_param.local_size" with "5".
    layer.params.emplace_back(prefix + name, v.text);
  }
  field_sink* message(const std::string& name, const token&) override {
    // The sinks are owned here, so the returned pointer stays valid while the parser fills the
    // nested message.
    inner.push_back(std::make_unique<param_sink>(layer, prefix + name + "."));
    return inner.back().get();
  }
  layer_decl& layer;
  std::string prefix;
  std::vector<std::unique_ptr<param_sink>> inner;
};

// convolution_param and inner_product_param: what fixes the weights' shapes,
// and every field among the layer's params.
struct weighted_sink : param_sink {
  explicit weighted_sink(layer_decl& l) : param_sink(l, "") {}
  // Sees only the direct fields. Nested messages such as weight_filler get a plain param_sink, so
  // their fields cannot overwrite the layer's shape values.
  void scalar(const std::string& name, const token& v) override {
    param_sink::scalar(name, v);
    const auto n = whole_number(v);
    if (name == "num_output") layer.num_output = n;
    else if (name == "kernel_size" && n) layer.kernel_size.push_back(*n);
    else if (name == "kernel_h") layer.kernel_h = n;
    else if (name == "kernel_w") layer.kernel_w = n;
    else if (name == "group") layer.group = n;
    else if (name == "bias_term") layer.bias_term = v.text != "false" && v.text != "0";
    else if (name == "transpose") layer.transpose = v.text == "true" || v.text == "1";
  }
};

struct layer_sink : field_sink {
  explicit layer_sink(layer_decl& l) : layer(l), python(l), weighted(l), input(l.input_shapes), nested(l, "") {}
  void scalar(const std::string& name, const token& v) override {
    if (name == "name") layer.name = v.text;
    else if (name == "type") layer.type = v.text;
    else if (name == "bottom") layer.bottoms.push_back(v.text);
    else if (name == "top") layer.tops.push_back(v.text);
  }
  field_sink* message(const std::string& name, const token& t) override {
    if (name == "python_param") return &python;
    if (name == "convolution_param" || name == "inner_product_param") {
      // One sink serves both messages, so the prefix is set on each entry.
      weighted.prefix = name + ".";
      return &weighted;
    }
    if (name == "input_param") return &input;
    // nested has an empty prefix, so the names start with this message's own name.
    return nested.message(name, t);
  }
  void closed(std::size_t end) override { layer.text_end = end; }
  layer_decl& layer;
  python_sink python;
  weighted_sink weighted;
  shapes_sink input;
  param_sink nested;
};

struct net_sink : field_sink {
  explicit net_sink(net_decl& n) : net(n), shapes(input_shape) {}
  void scalar(const std::string& name, const token& v) override {
    if (name == "input") net.inputs.push_back(v.text);
    else if (name == "input_dim") input_dim.push_back(whole_number(v).value_or(-1));
  }
  field_sink* message(const std::string& name, const token& at) override {
    // Passed on as "shape", the one name shapes_sink accepts.
    if (name == "input_shape") return shapes.message("shape", at);
    if (name != "layer" && name != "layers") return nullptr;
    // Remembers where each spelling first appeared. Lines start at 1, so 0 means not seen;
    // scan_net_definition rejects a definition using both.
    int& first = name == "layer" ? first_layer : first_layers;
    if (first == 0) first = at.line;
    net.layers.emplace_back();
    net.layers.back().line = at.line;
    net.layers.back().text_begin = at.begin;
    // Holds references into net.layers, which may move when a layer is added. That is harmless
    // because the sink is rebuilt for each layer, after the addition, and layers do not nest.
    current = std::make_unique<layer_sink>(net.layers.back());
    return current.get();
  }
  net_decl& net;
  std::unique_ptr<layer_sink> current;
  std::vector<std::vector<std::int64_t>> input_shape;
  shapes_sink shapes;
  std::vector<std::int64_t> input_dim;
  int first_layer = 0, first_layers = 0;
};

}  // namespace

// Searches from the end, so for a blob rewritten in place it gives the last writer. Null means no
// layer writes it.
const layer_decl* net_decl::producer(const std::string& blob) const {
  for (auto it = layers.rbegin(); it != layers.rend(); ++it)
    for (const auto& top : it->tops)
      if (top == blob) return &*it;
  return nullptr;
}

net_decl scan_net_definition(const std::string& text, const std::string& file) {
  net_decl net;
  lexer lx(text, file);
  parser p(lx);
  net_sink sink(net);
  p.fields(&sink, '\0', 0);
  if (sink.first_layer && sink.first_layers)
    throw std::runtime_error(fmt::format(
        "network definition file '{}' mixes old-style 'layers' entries (the first at line {}) and "
        "new-style 'layer' entries (the first at line {}); a definition holds one kind only",
        file, sink.first_layers, sink.first_layer));
  // Declared shapes: `input_shape` entries, else four `input_dim` values,
  // per `input:` entry in order.
  for (std::size_t i = 0; i < net.inputs.size(); ++i) {
    // Stays empty when nothing declares it. With input_dim only, the second input (i = 1) takes
    // values 4 to 7 and needs at least 8 of them; a single input_shape entry turns input_dim off
    // for all inputs.
    std::vector<std::int64_t> shape;
    if (i < sink.input_shape.size()) shape = sink.input_shape[i];
    else if (sink.input_shape.empty() && sink.input_dim.size() >= 4 * (i + 1))
      shape.assign(sink.input_dim.begin() + static_cast<std::ptrdiff_t>(4 * i),
                   sink.input_dim.begin() + static_cast<std::ptrdiff_t>(4 * i + 4));
    net.input_shapes.push_back(std::move(shape));
  }
  // Runs after the loop above, which pairs shapes with `input:` entries by position. Both lists
  // grow together here, so index i means the same input in each.
  for (const auto& l : net.layers)
    if (l.type == "Input")
      for (std::size_t t = 0; t < l.tops.size(); ++t) {
        net.inputs.push_back(l.tops[t]);
        // One shape serves every top when only one is given, as in Caffe.
        net.input_shapes.push_back(t < l.input_shapes.size() ? l.input_shapes[t]
                                   : l.input_shapes.size() == 1 ? l.input_shapes[0]
                                                                : std::vector<std::int64_t>{});
      }
  return net;
}

}  // namespace odp
