#include "serialization/versions/v0/model.hpp"

#include "serialization/versionizable.hpp"
#include "utils/errors.hpp"
#include "utils/panic.hpp"

namespace mv {

using wire::WireType;

namespace {
constexpr std::string_view kFieldNames[] = {"", "objective", "constraints", "environment", "name", "sense"};
}  // namespace

ModelMessage::ModelMessage(const Model& m, const EnvironmentState& st, bool for_hash)
    : m_(&m),
      objective_(m.objective, for_hash),
      constraints_(m.constraints, for_hash),
      environment_(st, for_hash),
      sense_(sense_display(m.sense)) {
    using namespace wire;
    size_ = delimited_field_size(1, objective_.size()) + delimited_field_size(2, constraints_.size()) +
            delimited_field_size(3, environment_.size()) + delimited_field_size(4, m.name.size()) +
            delimited_field_size(5, sense_.size());
}

template <class W>
void ModelMessage::write(W& w) const {
    if (objective_.size()) {
        w.delimited_header(1, objective_.size());
        objective_.write(w);
    }
    if (constraints_.size()) {
        w.delimited_header(2, constraints_.size());
        constraints_.write(w);
    }
    if (environment_.size()) {
        w.delimited_header(3, environment_.size());
        environment_.write(w);
    }
    w.bytes_field(4, m_->name);
    w.bytes_field(5, sense_);
}

template void ModelMessage::write(wire::Writer&) const;
template void ModelMessage::write(wire::StreamWriter&) const;

Result<void> check_model_environment(const Model& m) {
    if (!same_env_id(m.objective.env, m.environment)) return err::variables_from_different_envs();
    return check_constraints_environment(m.constraints, m.environment);
}

namespace {

// The message with its byte fields left in the input.
struct SerModelView {
    std::span<const uint8_t> objective, constraints, environment;
    std::string name, sense;
};

Result<SerModelView> read_model_view(std::span<const uint8_t> bytes) {
    SerModelView m;
    wire::Reader r(bytes);
    bool ok = wire::parse_fields(r, "SerModel", kFieldNames, [&](uint32_t f, WireType wt, wire::Reader& rd) {
        bool good;
        switch (f) {
            case 1: good = rd.read_bytes(wt, m.objective); break;
            case 2: good = rd.read_bytes(wt, m.constraints); break;
            case 3: good = rd.read_bytes(wt, m.environment); break;
            case 4: good = rd.read_string(wt, m.name); break;
            case 5: good = rd.read_string(wt, m.sense); break;
            default: return 0;
        }
        return good ? 1 : -1;
    });
    if (!ok) return protocol_error(r.error());
    return m;
}

Result<Model> model_from_view(const SerModelView& msg) {
    auto sense = parse_sense(msg.sense);
    if (!sense) return err::decode(std::string(kSenseParseFailure));
    // The new model's own fresh environment is replaced by the decoded one.
    Model m = new_model(msg.name, static_cast<uint8_t>(*sense));
    EnvironmentState st = MV_TRY(decode_environment(msg.environment));
    const EnvironmentSlots slots = EnvironmentSlots::of(st);
    SharedEnvironment env = make_shared_environment(std::move(st));
    m.objective = MV_TRY(decode_expression_in(msg.objective, env, slots));
    m.constraints = MV_TRY(decode_constraints_in(msg.constraints, env, slots));
    m.environment = std::move(env);
    return m;
}

}  // namespace

Result<Model> decode_model(std::span<const uint8_t> bytes) {
    SerModelView v = MV_TRY(read_model_view(bytes));
    return model_from_view(v);
}

Result<std::string> encode_model(const Model& m, bool compress, std::optional<int32_t> level) {
    MV_TRY(check_model_environment(m));
    auto st = m.environment.lock_read();
    return encode_enveloped(ModelMessage(m, *st), compress, level, 0);
}

Result<Model> decode_model_bytes(std::span<const uint8_t> data) {
    Unwrapped u = MV_TRY(unwrap_envelopes(data));
    return decode_model(u.payload.bytes());
}

}  // namespace mv
