/*
 * Reads the inputs of the prompt preview and the eager migration, and turns a model's distillation
 * reply into a draft. The command inputs arrive as parsed JSON and pass a read failure on to the
 * caller through base::Result. The distillation reply arrives as free text: it is narrowed to an
 * object, read as a DistillDraft, and on failure replaced by an empty draft with a message in its
 * report.
 */
#include "desktop/src/records/job_inputs.hpp"

#include "base/record.hpp"
#include "base/json_narrow.hpp"
#include "desktop/src/records/model_replies.hpp"

namespace linvo::app::records {

using base::Emit;
using base::RecordMembers;
using json = nlohmann::json;

const RecordMembers<PreviewPromptInput>& record_members(const PreviewPromptInput*) {
  using P = PreviewPromptInput;
  // Only mode, seg and the two languages are required. A missing switch reads as false, so an
  // input with tmBlock but no tmEnabled is accepted, yet shows_tm_block() returns false for it.
  static const auto members = RecordMembers<P>("PreviewPromptInput")
                               .required("mode", &P::mode)
                               .required("seg", &P::seg)
                               .defaulted("target", &P::target)
                               .defaulted("targetPlain", &P::targetPlain)
                               .required("sourceLang", &P::sourceLang)
                               .required("targetLang", &P::targetLang)
                               .defaulted("terms", &P::terms)
                               .defaulted("rules", &P::rules)
                               .defaulted("translateInstructions", &P::translateInstructions)
                               .defaulted("reviewInstructions", &P::reviewInstructions)
                               .defaulted("reviewOnlyRules", &P::reviewOnlyRules)
                               .defaulted("tmBlock", &P::tmBlock)
                               .defaulted("tmEnabled", &P::tmEnabled)
                               .defaulted("styleRefs", &P::styleRefs)
                               .defaulted("styleEnabled", &P::styleEnabled)
                               .defaulted("engineKind", &P::engineKind)
                               .build();
  return members;
}

const RecordMembers<EagerCatInput>& record_members(const EagerCatInput*) {
  using C = EagerCatInput;
  // The asset key must be present, but {} is enough for it since each Asset member has a default.
  // A category that does not state enabled counts as disabled.
  static const auto members = RecordMembers<C>("EagerCatInput")
                               .required("name", &C::name)
                               .required("asset", &C::asset)
                               .defaulted("enabled", &C::enabled)
                               .build();
  return members;
}

const RecordMembers<EagerInput>& record_members(const EagerInput*) {
  using E = EagerInput;
  // An absent global stays nullopt, whereas "global":{} yields an Asset that is present with empty
  // members; code using the record must keep the two apart.
  static const auto members = RecordMembers<E>("EagerInput")
                               .optional("global", &E::global)
                               .defaulted("globalEnabled", &E::globalEnabled)
                               .defaulted("cats", &E::cats)
                               .build();
  return members;
}

const RecordMembers<DistillDraft>& record_members(const DistillDraft*) {
  using D = DistillDraft;
  // With Emit::always an absent consistency is written as null, unlike the same key in Asset,
  // which is left out. All seven keys thus appear in a serialized draft, and a reply may omit any
  // of them.
  static const auto members = RecordMembers<D>("DistillDraft")
                               .defaulted("termMap", &D::termMap)
                               .defaulted("forbidden", &D::forbidden)
                               .defaulted("requiredPatterns", &D::requiredPatterns)
                               .optional("consistency", &D::consistency, Emit::always)
                               .defaulted("variantAllowed", &D::variantAllowed)
                               .defaulted("reviewOnly", &D::reviewOnly)
                               .defaulted("report", &D::report)
                               .build();
  return members;
}

base::Result<PreviewPromptInput> preview_prompt_input_from_value(const json& v) {
  return base::read_record<PreviewPromptInput>(v);
}

base::Result<EagerInput> eager_input_from_value(const json& v) { return base::read_record<EagerInput>(v); }

base::Result<EagerCatInput> eager_cat_input_from_value(const json& v) {
  return base::read_record<EagerCatInput>(v);
}

base::Result<DistillDraft> distill_draft_from_json(std::string_view text) {
  return base::read_record_text<DistillDraft>(text);
}

std::string serialize_distill_draft(const DistillDraft& d) { return base::to_compact(d); }

// Never reports an error to the caller. Either failure gives a draft whose lists are empty except
// for one report line, while a successful read keeps the model's own report, so a non-empty report
// alone does not prove failure.
DistillDraft distill_reply_to_draft(std::string_view reply) {
  DistillDraft out;
  auto span = base::first_balanced_object(reply);
  if (!span) {
    out.report.emplace_back(kReplyNoJsonObject);
    return out;
  }
  auto read = distill_draft_from_json(*span);
  if (!read.ok()) {
    // The reader's error text is appended to the fixed prefix, so the report tells why the object
    // was refused.
    out.report.push_back(std::string(kDistillParseFailed) + read.error());
    return out;
  }
  // Moves the draft out of the result to avoid copying its lists; read must not be used
  // afterwards.
  return std::move(read).value();
}

}  // namespace linvo::app::records
