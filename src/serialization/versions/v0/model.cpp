#include "serialization/versions/v0/model.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <new>
#include <vector>

#include "serialization/payload_stream.hpp"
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

Result<std::string> encode_model(const Model& m, bool compress, std::optional<int32_t> level, ImageRoom* into) {
    MV_TRY(check_model_environment(m));
    auto st = m.environment.lock_read();
    return encode_enveloped(ModelMessage(m, *st), compress, level, 0, into);
}

namespace {

// Model messages read from a stream: the objective and each left side are
// built as they come, with no environment yet, and bound to the environment
// (which the message puts last) once it is read. Every check of the plain
// path is made; what fails while the stream is read is decoded again the
// plain way, which gives the outcome and its error. A pending interruption
// is passed up.

struct StreamedModel {
    UnboundExpression objective;
    StreamedConstraints constraints;
    std::vector<uint8_t> environment;
    std::string name, sense;
    std::optional<Error> stop;  // why a field could not be taken
};

Result<bool> read_model_streamed(PayloadStream& s, StreamedModel& p) {
    constexpr uint64_t kNoEnd = std::numeric_limits<uint64_t>::max();
    for (;;) {
        MV_TRY(s.fill(1));
        if (s.avail() == 0) return true;
        uint64_t constraints_len = 0;
        bool constraints = false;
        const int got = MV_TRY(read_field(s, kNoEnd, [&](wire::Reader& r) -> int {
            uint32_t f;
            WireType wt;
            if (!r.key(f, wt)) return 0;
            std::span<const uint8_t> body;
            switch (f) {
                case 1: {
                    if (!r.read_bytes(wt, body)) return 0;
                    auto u = decode_expression_unbound(body);
                    if (!u) {
                        p.stop = std::move(u.error());
                        return -1;
                    }
                    p.objective = std::move(u.value());
                    return 1;
                }
                case 2:
                    // read in place below, one left side at a time
                    if (wt != WireType::LengthDelimited) return r.read_bytes(wt, body) ? 1 : 0;
                    if (!r.varint(constraints_len)) return 0;
                    constraints = true;
                    return 1;
                case 3:
                    if (!r.read_bytes(wt, body)) return 0;
                    p.environment.assign(body.begin(), body.end());
                    return 1;
                case 4: return r.read_string(wt, p.name) ? 1 : 0;
                case 5: return r.read_string(wt, p.sense) ? 1 : 0;
                default: return r.skip(f, wt) ? 1 : 0;
            }
        }));
        if (got <= 0) return false;
        if (constraints) {
            if (constraints_len > kNoEnd - s.pos()) return false;
            if (!MV_TRY(read_constraints_streamed(s, s.pos() + constraints_len, p.constraints, p.stop))) return false;
        }
    }
}

// Passes an interruption up; any other failure leaves the outcome to the plain path.
Result<std::optional<Model>> plain_path(Error e) {
    if (e.py) return e;
    return std::optional<Model>();
}

// The payload read whole, its objective and constraints decoded on env: the
// plain path from the point where it has made the model and the environment.
Result<std::optional<Model>> finish_plainly(Model m, SharedEnvironment env, const EnvironmentSlots& slots,
                                           std::span<const uint8_t> input) {
    Unwrapped u = MV_TRY(unwrap_envelopes_as_streamed(input));
    SerModelView v = MV_TRY(read_model_view(u.payload.bytes()));
    m.objective = MV_TRY(decode_expression_in(v.objective, env, slots));
    m.constraints = MV_TRY(decode_constraints_in(v.constraints, env, slots));
    m.environment = std::move(env);
    return std::optional<Model>(std::move(m));
}

// The model of a payload read as a stream; nullopt when the plain path is to
// decode input from the start. Nothing that draws an environment id runs
// before the whole payload has been read, and from there on the steps are
// the plain path's, in its order and with its errors: the sense, the model,
// the environment. An id past the environment (the one check that had to
// wait for it) sends the rest to the plain path at that point.
Result<std::optional<Model>> decode_model_streamed(PayloadStream& s, std::span<const uint8_t> input) {
    StreamedModel p;
    {
        auto u = decode_expression_unbound({});
        if (!u) return plain_path(std::move(u.error()));
        p.objective = std::move(u.value());
    }
    try {
        auto read = read_model_streamed(s, p);
        if (!read) return plain_path(std::move(read.error()));
        if (!read.value()) return p.stop ? plain_path(std::move(*p.stop)) : std::optional<Model>();
    } catch (const std::bad_alloc&) {
        return std::optional<Model>();  // the plain path says what it cannot allocate
    }
    s.release();
    auto sense = parse_sense(p.sense);
    if (!sense) return err::decode(std::string(kSenseParseFailure));
    Model m = new_model(p.name, static_cast<uint8_t>(*sense));
    EnvironmentState st = MV_TRY(decode_environment(p.environment));
    const EnvironmentSlots slots = EnvironmentSlots::of(st);
    SharedEnvironment env = make_shared_environment(std::move(st));
    if (p.objective.bound > slots.size) return finish_plainly(std::move(m), std::move(env), slots, input);
    std::optional<ConstraintCollection> cs = MV_TRY(collection_from_streamed(p.constraints, env, slots));
    if (!cs) return finish_plainly(std::move(m), std::move(env), slots, input);
    m.objective = std::move(p.objective.e);
    m.objective.env = env;
    m.constraints = std::move(*cs);
    m.environment = std::move(env);
    return std::optional<Model>(std::move(m));
}

Result<std::optional<Model>> decode_model_payload(std::span<const uint8_t> payload, std::span<const uint8_t> input) {
    const CompressedFields c = read_compressed_envelope(payload);
    if (!c.compressed) {
        PayloadStream s(c.data);
        return decode_model_streamed(s, input);
    }
    std::optional<PayloadStream> s = PayloadStream::frames(c.data);
    if (!s) return std::optional<Model>();
    return decode_model_streamed(*s, input);
}

}  // namespace

Result<Model> decode_model_bytes(std::span<const uint8_t> data) {
    {
        VersionedData v = MV_TRY(decode_versioned_envelope(data));
        std::optional<Model> m = MV_TRY(decode_model_payload(v.data, data));
        if (m) return std::move(*m);
    }
    Unwrapped u = MV_TRY(unwrap_envelopes_as_streamed(data));
    return decode_model(u.payload.bytes());
}

}  // namespace mv
