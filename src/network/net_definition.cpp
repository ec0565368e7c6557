/*
 * Reads a network definition in the protobuf text format into a net_decl. The lexer turns the text
 * into tokens with one token of lookahead, the parser descends recursively through the fields, and
 * sinks receive what it finds: the network's sink hands out a sink per layer, which hands out
 * sinks for nested messages. A null sink means the message is parsed for syntax but its content
 * dropped. The first syntax error throws with the file and line, so no partial result is returned.
 */
#include "network/net_definition.h"

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace odp {
namespace {

enum class tok { ident, number, string, punct, end };

// For quoted text, `text` holds the unescaped content without the quotes; numbers stay as written
// and are not converted here.
struct token {
  tok kind = tok::end;
  std::string text;
  int line = 1;
};

// Keeps references to the text and the file name, so both must outlive it. The constructor already
// reads the first token, which may throw.
class lexer {
 public:
  lexer(const std::string& text, const std::string& file) : s_(text), file_(file) { advance(); }

  // The reference is to the current token itself, so its contents change with the next take();
  // copy whatever is needed after that.
  const token& peek() const { return cur_; }
  token take() {
    token t = cur_;
    advance();
    return t;
  }
  [[noreturn]] void fail(const std::string& what, int line) const {
    throw std::runtime_error(
        fmt::format("network definition file '{}' is malformed at line {}: {}", file_, line, what));
  }

 private:
  void skip_space() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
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

  // Appends to `out` instead of replacing it, which is what lets adjacent quoted texts join.
  // Errors report the line where the quote opened.
  void read_string(std::string& out) {
    const char quote = s_[i_++];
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
            if (c >= '0' && c <= '7') {
              // Up to three octal digits form one byte: \101 goes 1, then 8, then 65, the letter
              // A.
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
    // Recorded after the space is skipped, so it is the line the token starts on, even if joined
    // quoted texts continue on later lines.
    cur_.line = line_;
    // At the end of the text the fresh token keeps its default kind, `end`, and further calls give
    // the same again.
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
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      cur_.kind = tok::ident;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) ||
                                s_[i_] == '_' || s_[i_] == '.'))
        cur_.text += s_[i_++];
      return;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
      cur_.kind = tok::number;
      // Deliberately loose: letters and signs are accepted so that 1e-5 or -inf stays one token.
      // Whether the text is a real number is not checked here.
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

// Testing the kind first keeps a quoted "{" from passing for a brace.
bool is_punct(const token& t, char c) { return t.kind == tok::punct && t.text[0] == c; }

// Receives the fields of one message as they are read.
struct field_sink {
  // The defaults ignore scalars and skip nested messages, so a sink overrides only what it wants
  // to keep.
  virtual ~field_sink() = default;
  virtual void scalar(const std::string& /*name*/, const token& /*value*/) {}
  // Returns the sink for the fields of a nested message.
  virtual field_sink* message(const std::string& /*name*/, int /*line*/) { return nullptr; }
};

class parser {
 public:
  parser(lexer& lx) : lx_(lx) {}

  // Reads fields until `close` ('\0' for the end of the text).
  void fields(field_sink* sink, char close, int depth) {
    // Bounds the recursion, so deeply nested input ends in an error instead of exhausting the
    // stack. The top level has depth 0, and the 65th nested message fails.
    if (depth > 64) lx_.fail("messages nested too deeply", lx_.peek().line);
    while (true) {
      const token& t = lx_.peek();
      // The closing token is consumed here, so the caller resumes right after the message.
      if (close == '\0' ? t.kind == tok::end : is_punct(t, close)) {
        lx_.take();
        return;
      }
      if (t.kind == tok::end) lx_.fail(fmt::format("missing '{}'", close), t.line);
      if (t.kind != tok::ident)
        lx_.fail(fmt::format("expected a field name, found '{}'", t.text), t.line);
      const std::string name = lx_.take().text;
      // The colon is optional before a nested message but required before a scalar or a list.
      bool colon = false;
      if (is_punct(lx_.peek(), ':')) {
        lx_.take();
        colon = true;
      }
      const token& v = lx_.peek();
      if (is_punct(v, '{') || is_punct(v, '<')) {
        // A message must close with the partner of the bracket that opened it; `<` does not pair
        // with `}`.
        const char end = lx_.take().text[0] == '{' ? '}' : '>';
        field_sink* inner = sink ? sink->message(name, v.line) : nullptr;
        fields(inner, end, depth + 1);
      } else if (!colon) {
        lx_.fail(fmt::format("expected ':' or '{{' after '{}'", name), v.line);
      } else if (is_punct(v, '[')) {
        // Each element arrives as its own scalar call, so `dim: [1, 3]` reads the same as `dim: 1
        // dim: 3`. An empty list and a trailing comma are accepted, but messages inside a list are
        // not.
        lx_.take();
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
  // The kind is checked even without a sink, so skipped messages must be well formed too.
  void value(field_sink* sink, const std::string& name) {
    const token& v = lx_.peek();
    if (v.kind != tok::ident && v.kind != tok::number && v.kind != tok::string)
      lx_.fail(fmt::format("expected a value for '{}', found '{}'", name,
                           v.kind == tok::end ? std::string("end of file") : v.text),
               v.line);
    token t = lx_.take();
    if (sink) sink->scalar(name, t);
  }

  lexer& lx_;
};

// Keeps three fields of a python_param and drops the rest; if a field is repeated, the last one
// wins.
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
    // Nested names are joined with dots: `convolution_param { weight_filler { type: "xavier" } }`
    // adds convolution_param.weight_filler.type with the value xavier. Repeated fields add further
    // entries in file order.
    layer.params.emplace_back(prefix + name, v.text);
  }
  field_sink* message(const std::string& name, int) override {
    // The parser holds a raw pointer to the child while reading it. This sink owns the child, and
    // the unique_ptr keeps its address fixed when the vector grows.
    inner.push_back(std::make_unique<param_sink>(layer, prefix + name + "."));
    return inner.back().get();
  }
  layer_decl& layer;
  std::string prefix;
  std::vector<std::unique_ptr<param_sink>> inner;
};

struct layer_sink : field_sink {
  explicit layer_sink(layer_decl& l) : layer(l), python(l), nested(l, "") {}
  void scalar(const std::string& name, const token& v) override {
    if (name == "name") layer.name = v.text;
    else if (name == "type") layer.type = v.text;
    else if (name == "bottom") layer.bottoms.push_back(v.text);
    else if (name == "top") layer.tops.push_back(v.text);
  }
  field_sink* message(const std::string& name, int) override {
    // python_param goes to its own fields and so does not appear in params. Other messages start
    // from the empty prefix, making their own name the first part of the key.
    return name == "python_param" ? static_cast<field_sink*>(&python) : nested.message(name, 0);
  }
  layer_decl& layer;
  python_sink python;
  param_sink nested;
};

struct net_sink : field_sink {
  explicit net_sink(net_decl& n) : net(n) {}
  void scalar(const std::string& name, const token& v) override {
    if (name == "input") net.inputs.push_back(v.text);
  }
  field_sink* message(const std::string& name, int line) override {
    if (name != "layer" && name != "layers") return nullptr;
    // Growing `layers` may move earlier entries and leave the previous layer's sink with a stale
    // reference. That is harmless because that layer has been read completely and its sink is
    // replaced below before any further use.
    net.layers.emplace_back();
    net.layers.back().line = line;
    current = std::make_unique<layer_sink>(net.layers.back());
    return current.get();
  }
  net_decl& net;
  std::unique_ptr<layer_sink> current;
};

}  // namespace

// Searches from the last layer back, because in-place layers write the same blob again: if conv1
// and then relu1 both have the top conv1, the result is relu1. Null means no layer makes the blob,
// as for one declared only by `input:`. The pointer is valid only while `layers` is unchanged.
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
  // Done after the parse because a layer's type may be written after its tops. Blobs from `input:`
  // fields therefore come first in `inputs`, followed by the tops of Input layers in file order.
  for (const auto& l : net.layers)
    if (l.type == "Input")
      net.inputs.insert(net.inputs.end(), l.tops.begin(), l.tops.end());
  return net;
}

}  // namespace odp
