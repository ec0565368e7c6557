/*
 * Turns a layer declaration into a parsed_layer, or into the reason it cannot be run.
 * read_parsed_layer looks up the rules for the type, copies the common fields, lets the kind's
 * parser fill in the rest and then checks the connections. Parsers refuse by throwing, and the
 * throw becomes an unsupported_layer in the result. The small helpers answer questions about types
 * and wrap weights in a layer object for the parsers.
 */
#include "network/onednn/parsed_layer.h"

#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

const char* refusal_text(refusal r) {
  switch (r) {
    case refusal::unknown_type: return "no such layer kind";
    case refusal::parameter: return "a parameter it does not run";
    case refusal::weights: return "weights that do not fit";
    case refusal::connections: return "its bottoms or tops";
    case refusal::placement: return "where it sits in the network";
    case refusal::proposal_step: return "the proposal step";
    case refusal::heads: return "the heads on the pooled regions";
    case refusal::onednn: return "oneDNN";
  }
  // Reached only for a value outside the cases above; the switch has no default, so a compiler can
  // warn about an enumerator left out.
  return "?";
}

// True says only that the type has rules; read_parsed_layer can still refuse the layer for its
// parameters, weights or connections.
bool known_type(const std::string& type) { return rules_for_type(type) != nullptr; }

bool weights_from_file(const std::string& type) {
  return type == "Convolution" || type == "Deconvolution" || type == "InnerProduct";
}

// A plain base Layer that only carries name, type and blobs. Copied cv::Mat headers share their
// data, so the weights themselves are not duplicated.
cv::Ptr<cv::dnn::Layer> blobs_holder(const layer_decl& decl, std::vector<cv::Mat> blobs) {
  cv::Ptr<cv::dnn::Layer> l = cv::makePtr<cv::dnn::Layer>();
  l->name = decl.name;
  l->type = decl.type;
  l->blobs = std::move(blobs);
  return l;
}

namespace {

// The bottoms and tops the kind takes.
void check_connections(const layer_decl& d, const layer_kind_rules& rules) {
  // A count of 0 in the rules means any number but none; a positive count must match exactly.
  if (rules.bottoms == 0 && d.bottoms.empty()) throw refused{refusal::connections, "no bottoms"};
  if (rules.bottoms > 0 && static_cast<int>(d.bottoms.size()) != rules.bottoms)
    throw refused{refusal::connections, fmt::format("{} bottoms", d.bottoms.size())};
  if ((rules.tops == 0 && d.tops.empty()) || (rules.tops > 0 && static_cast<int>(d.tops.size()) != rules.tops))
    throw refused{refusal::connections, fmt::format("{} tops", d.tops.size())};
}

}  // namespace

read_result read_parsed_layer(const layer_decl& decl, const cv::Ptr<cv::dnn::Layer>& loaded) {
  const layer_kind_rules* rules = rules_for_type(decl.type);
  if (!rules) return {std::nullopt, unsupported_layer{decl.name, decl.type, refusal::unknown_type, ""}};
  parsed_layer l;
  l.name = decl.name;
  l.type = decl.type;
  l.kind = rules->kind;
  l.bottoms = decl.bottoms;
  l.tops = decl.tops;
  try {
    // Parsing comes before the connection check, so a parser sees unchecked bottoms and tops, and
    // its refusal is the one reported when both would fail.
    rules->parse(decl, loaded, l);
    check_connections(decl, *rules);
  } catch (const refused& e) {
    return {std::nullopt, unsupported_layer{decl.name, decl.type, e.why, e.detail}};
  } catch (const cv::Exception& e) {
    // OpenCV errors raised while parsing are reported as weights that do not fit. Exceptions of
    // other types pass through to the caller.
    return {std::nullopt, unsupported_layer{decl.name, decl.type, refusal::weights, e.err}};
  }
  // Exactly one half of the result is set: the layer here, the refusal in the returns above.
  return {std::move(l), std::nullopt};
}

}  // namespace odp::onednn
