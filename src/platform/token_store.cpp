#include "platform/token_store.h"

#include <libp11.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/ui.h>
#include <dlfcn.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "base/handles.h"
#include "platform/dialogs.h"

// Where p11-kit looks for a module named without a folder.
#ifndef P11_MODULE_PATH
#define P11_MODULE_PATH "/usr/lib/x86_64-linux-gnu/pkcs11"
#endif

namespace sealdesk::platform {

namespace {

// PKCS#11 return values the recovery paths look for.
constexpr unsigned long kDeviceRemoved = 0x32;
constexpr unsigned long kKeyHandleInvalid = 0x60;
constexpr unsigned long kObjectHandleInvalid = 0x82;
constexpr unsigned long kOperationActive = 0x90;
constexpr unsigned long kPinIncorrect = 0xA0;
constexpr unsigned long kPinLocked = 0xA4;
constexpr unsigned long kSessionClosed = 0xB0;
constexpr unsigned long kSessionHandleInvalid = 0xB3;
constexpr unsigned long kTokenNotPresent = 0xE0;
constexpr unsigned long kUserAlreadyLoggedIn = 0x100;
constexpr unsigned long kUserNotLoggedIn = 0x101;

// Drains the OpenSSL error queue of this thread and returns the PKCS#11
// return values libp11 left in it.
std::set<unsigned long> drain_token_errors() {
    std::set<unsigned long> codes;
    const int ckr_lib = ERR_get_CKR_code();
    while (unsigned long e = ERR_get_error())
        if (ERR_GET_LIB(e) == ckr_lib) codes.insert(static_cast<unsigned long>(ERR_GET_REASON(e)));
    return codes;
}

std::string trimmed(const char* text) {
    if (!text) return {};
    std::string s(text);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

TokenIdentity identity_of(const PKCS11_TOKEN* token) {
    return {trimmed(token->label), trimmed(token->manufacturer), trimmed(token->model), trimmed(token->serialnr)};
}

// The same from the module's own token information (blank-padded fields).
TokenIdentity identity_of(const CK_TOKEN_INFO& info) {
    auto field = [](const unsigned char* p, std::size_t n) {
        return trimmed(std::string(reinterpret_cast<const char*>(p), n).c_str());
    };
    return {field(info.label, sizeof info.label), field(info.manufacturerID, sizeof info.manufacturerID),
            field(info.model, sizeof info.model), field(info.serialNumber, sizeof info.serialNumber)};
}

std::u16string wide_from_config(const std::string& text) {
    try {
        return from_utf8(text);
    } catch (const bad_conversion&) {
        return ascii_to_wide(text);
    }
}

// --- the per-use PIN of keys that demand one ---------------------------------
// libp11 asks for it through an OpenSSL UI method in the middle of the
// operation, with the module's lock held. So the PIN is asked before the
// operation, with the lock released, and handed over here; without one the
// question fails. A failed question leaves the token's session with an
// operation started that only closing the sessions ends.
thread_local const std::string* t_key_pin = nullptr;
thread_local bool t_key_pin_missing = false;

int ui_read(UI* ui, UI_STRING* uis) {
    switch (UI_get_string_type(uis)) {
    case UIT_PROMPT:
    case UIT_VERIFY:
        if (!t_key_pin) {
            t_key_pin_missing = true;
            return 0;
        }
        return UI_set_result(ui, uis, t_key_pin->c_str()) == 0 ? 1 : 0;
    default: return 1;
    }
}

// A PIN typed in a dialog, wiped when no longer needed.
class TypedPin {
public:
    TypedPin() = default;
    TypedPin(const TypedPin&) = delete;
    TypedPin& operator=(const TypedPin&) = delete;
    ~TypedPin() { wipe(); }
    explicit operator bool() const { return typed_; }
    const std::string& text() const { return text_; }
    void set(const std::string& text) {
        wipe();
        text_ = text;
        typed_ = true;
    }
    void wipe() {
        OPENSSL_cleanse(text_.data(), text_.size());
        text_.clear();
        typed_ = false;
    }

private:
    std::string text_;
    bool typed_ = false;  // an empty PIN is a typed one too (a PIN pad's)
};

UI_METHOD* prompt_method() {
    static UI_METHOD* method = [] {
        UI_METHOD* m = UI_create_method("token PIN");
        UI_method_set_reader(m, ui_read);
        return m;
    }();
    return method;
}

// Closes every session libp11 has on the slot: flipping the session mode
// makes libp11 close all of them. The token forgets its login with them, and
// libp11 the keys it listed. Called through TokenModule::end_sessions (or
// reenumerate), which first closes the module's own session on the token
// (that would keep the login) and forgets the remembered keys.
void close_libp11_sessions(PKCS11_SLOT* slot) {
    PKCS11_open_session(slot, 1);
    PKCS11_open_session(slot, 0);
    PKCS11_logout(slot);  // resets libp11's cached login state
    ERR_clear_error();
}

// The private key with CKA_ID `id` on the token, as libp11 lists it now. The
// listing is read from the token anew, and may move libp11's key array.
PKCS11_KEY* find_key(PKCS11_TOKEN* token, const Bytes& id) {
    PKCS11_KEY* keys = nullptr;
    unsigned count = 0;
    if (PKCS11_enumerate_keys(token, &keys, &count) != 0) {
        ERR_clear_error();
        return nullptr;
    }
    for (unsigned i = 0; i < count; ++i)
        if (keys[i].id_len == id.size() && (id.empty() || std::memcmp(keys[i].id, id.data(), id.size()) == 0))
            return &keys[i];
    return nullptr;
}

}  // namespace

// A module file opened with libp11. Everything below runs under `lock`.
class TokenModule {
public:
    static std::shared_ptr<TokenModule> load(const ModuleEntry& entry, std::string& error) {
        auto module = std::shared_ptr<TokenModule>(new TokenModule(entry.path));
        module->ctx_.reset(PKCS11_CTX_new());
        if (!module->ctx_) {
            error = "out of memory";
            return nullptr;
        }
        if (!entry.init_args.empty()) PKCS11_CTX_init_args(module->ctx_.get(), entry.init_args.c_str());
        PKCS11_set_ui_method(module->ctx_.get(), prompt_method(), nullptr);
        if (PKCS11_CTX_load(module->ctx_.get(), entry.path.c_str()) != 0) {
            ERR_clear_error();
            error = "cannot load or initialise the module";
            return nullptr;
        }
        module->loaded_ = true;
        // The same library libp11 holds, for the module's own view of its
        // tokens (never initialised or finalised from here).
        module->library_ = dlopen(entry.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (module->library_) {
            auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module->library_, "C_GetFunctionList"));
            if (get_list && get_list(&module->functions_) != CKR_OK) module->functions_ = nullptr;
        }
        return module;
    }

    ~TokenModule() {
        close_watch_sessions();
        // Slots, then the module, then the context, then our hold on the
        // library, each needing the ones after it.
        if (slots_) PKCS11_release_all_slots(ctx_.get(), slots_, nslots_);
        if (loaded_) PKCS11_CTX_unload(ctx_.get());
        ctx_.reset();
        if (library_) dlclose(library_);
    }

    std::mutex lock;
    const std::string path;

    // Brings libp11's slot list up to date when tokens came or went (or a
    // software token renumbered its slots). libp11 0.4.12's own update of a
    // slot list crashes once certificates were enumerated, and its
    // enumeration fails as a whole when one slot answers with an error (as a
    // software token's slot does once the token is deleted under it). So the
    // module is asked directly which initialised tokens it has; libp11's view
    // is rebuilt when that changed, kept when rebuilding fails (and tried
    // again at the next refresh), and only tokens the module still reports
    // are used.
    void refresh() {
        TokenMap now = current_tokens();
        if (enumerated_ && !stale_ && now == view_) return;
        view_ = std::move(now);
        reenumerate();
    }

    // Drops every slot object (and with it every key and session libp11 has
    // for this module, so the token forgets its login) and enumerates anew.
    // When that cannot be done the slot list is left as it was, marked out
    // of date for the next refresh.
    void reenumerate() {
        stale_ = true;
        // Slot and key objects are about to go, or their sessions (and the
        // keys libp11 keeps with them) to be closed.
        close_watch_sessions();
        located_.clear();
        keys_.clear();
        // An enumeration that would fail is not tried: its failure closes
        // the sessions of the good slots too, and libp11 leaks what it had
        // built up to the failing slot.
        if (enumerated_ && !enumerable()) return;
        PKCS11_SLOT* slots = nullptr;
        unsigned count = 0;
        if (PKCS11_enumerate_slots(ctx_.get(), &slots, &count) != 0) {
            ERR_clear_error();
            // The failed attempt closed the module's sessions of every slot
            // it had reached; start the remaining slot objects afresh.
            for (unsigned i = 0; i < nslots_; ++i)
                if (slots_[i].token) close_libp11_sessions(&slots_[i]);
            if (!enumerated_) view_ = {};
            enumerated_ = true;
            return;
        }
        if (slots_) PKCS11_release_all_slots(ctx_.get(), slots_, nslots_);
        slots_ = slots;
        nslots_ = count;
        if (!functions_) view_ = libp11_tokens();
        enumerated_ = true;
        stale_ = false;
    }

    // Ends the login of every token of the module: all sessions closed.
    void log_out_everywhere() {
        for (unsigned i = 0; i < nslots_; ++i)
            if (slots_[i].token) end_sessions(&slots_[i]);
    }

    std::vector<PKCS11_SLOT*> initialised_tokens() {
        std::vector<PKCS11_SLOT*> out;
        for (unsigned i = 0; i < nslots_; ++i) {
            PKCS11_SLOT* slot = &slots_[i];
            if (!slot->token || !slot->token->initialized) continue;
            auto it = view_.find(PKCS11_get_slotid_from_slot(slot));
            if (it != view_.end() && it->second == identity_of(slot->token)) out.push_back(slot);
        }
        return out;
    }

    PKCS11_SLOT* find(const TokenIdentity& identity) {
        for (PKCS11_SLOT* slot : initialised_tokens())
            if (identity_of(slot->token) == identity) return slot;
        return nullptr;
    }

    // The slot of the token `identity` when it is present; none when not.
    // A token found before is asked one question: when the key `key_id` was
    // found on it, that key object's CKA_ID, read on a session of our own
    // (an object that was deleted, or whose token was pulled or swapped, and
    // a session the module closed when its token went, all fail the read);
    // else the token's information (is it still the same token). Only when
    // that fails is the whole module looked at again (refresh). On a card
    // every call is a round trip to the card, so a signature on a known token
    // makes this one call besides its own.
    PKCS11_SLOT* locate(const TokenIdentity& identity, const Bytes* key_id = nullptr) {
        if (PKCS11_SLOT* slot = located(identity)) {
            const KnownKey* known = key_id ? known_key(slot, *key_id) : nullptr;
            if (known && known->object != CK_INVALID_HANDLE ? key_still_there(slot, *known)
                                                            : still_there(slot, identity))
                return slot;
        }
        std::erase_if(located_, [&](const Located& known) { return known.identity == identity; });
        refresh();
        PKCS11_SLOT* slot = find(identity);
        if (slot && !stale_) located_.push_back({identity, slot});
        return slot;
    }

    // The slot the last locate() found for `identity`, taken on trust (no
    // call to the module); none when unknown or possibly out of date.
    PKCS11_SLOT* located(const TokenIdentity& identity) const {
        if (!enumerated_ || stale_) return nullptr;
        for (const Located& known : located_)
            if (known.identity == identity) return known.slot;
        return nullptr;
    }

    // The private key with CKA_ID `id` on the slot's token. A key found once
    // is kept until the slot's sessions, login or objects change here, or an
    // operation with it fails (reenumerate); a key not found is looked for
    // on the token every time, since one may have been put there since.
    PKCS11_KEY* key(PKCS11_SLOT* slot, const Bytes& id) {
        if (const KnownKey* known = known_key(slot, id)) return known->key;
        // Listing the keys may move libp11's array of them.
        forget_keys(slot);
        PKCS11_KEY* found = find_key(slot->token, id);
        if (!found) return nullptr;
        KnownKey known{slot, id, found, CK_INVALID_HANDLE, false};
        // The same object as the module names it, for the presence question
        // and the per-use PIN flag.
        if (CK_SESSION_HANDLE session = watch_session(slot); session != CK_INVALID_HANDLE)
            known.object = find_private_key(session, id, known.always_authenticate);
        else
            known.always_authenticate = ask_always_authenticate(slot, id);
        keys_.push_back(std::move(known));
        return found;
    }

    // Forgets the keys found on the slot's token: its login changed, or its
    // keys were listed anew.
    void forget_keys(PKCS11_SLOT* slot) {
        std::erase_if(keys_, [&](const KnownKey& known) { return known.slot == slot; });
    }

    // Logs the slot's token out by closing every session, ours first (the
    // login lasts while any session is open), and forgets its keys, which
    // libp11 drops with the login.
    void end_sessions(PKCS11_SLOT* slot) {
        close_watch_session(slot);
        forget_keys(slot);
        close_libp11_sessions(slot);
    }

    // The token's PIN flags as it reports them now (libp11's copy is from
    // the last enumeration, older than the last failed login).
    struct PinState {
        bool locked, final_try, count_low;
    };
    PinState pin_state(PKCS11_SLOT* slot) const {
        PinState state{slot->token->userPinLocked != 0, slot->token->userPinFinalTry != 0,
                       slot->token->userPinCountLow != 0};
        CK_TOKEN_INFO info{};
        if (functions_ && functions_->C_GetTokenInfo(PKCS11_get_slotid_from_slot(slot), &info) == CKR_OK)
            state = {(info.flags & CKF_USER_PIN_LOCKED) != 0, (info.flags & CKF_USER_PIN_FINAL_TRY) != 0,
                     (info.flags & CKF_USER_PIN_COUNT_LOW) != 0};
        return state;
    }

    // Whether the private key with CKA_ID `id` on the slot's token wants its
    // PIN at every use (CKA_ALWAYS_AUTHENTICATE). Read once, when key()
    // finds the key.
    bool always_authenticate(PKCS11_SLOT* slot, const Bytes& id) {
        if (const KnownKey* known = known_key(slot, id)) return known->always_authenticate;
        return ask_always_authenticate(slot, id);
    }

private:
    explicit TokenModule(std::string file) : path(std::move(file)) {}

    using TokenMap = std::map<unsigned long, TokenIdentity>;

    struct Located {
        TokenIdentity identity;
        PKCS11_SLOT* slot;
    };
    struct KnownKey {
        PKCS11_SLOT* slot;
        Bytes id;
        PKCS11_KEY* key;           // libp11's object
        CK_OBJECT_HANDLE object;   // the module's, on our session; none when not found there
        bool always_authenticate;  // CKA_ALWAYS_AUTHENTICATE
    };
    struct Watch {
        PKCS11_SLOT* slot;
        CK_SESSION_HANDLE session;
    };

    const KnownKey* known_key(PKCS11_SLOT* slot, const Bytes& id) const {
        for (const KnownKey& known : keys_)
            if (known.slot == slot && known.id == id) return &known;
        return nullptr;
    }

    // Whether the slot still holds the initialised token `identity`.
    bool still_there(PKCS11_SLOT* slot, const TokenIdentity& identity) const {
        if (!functions_) return true;  // cannot ask: libp11's view stands, as in refresh()
        CK_TOKEN_INFO info{};
        return functions_->C_GetTokenInfo(PKCS11_get_slotid_from_slot(slot), &info) == CKR_OK &&
               (info.flags & CKF_TOKEN_INITIALIZED) && identity_of(info) == identity;
    }

    // Whether the key object found before is still there, the same.
    bool key_still_there(PKCS11_SLOT* slot, const KnownKey& known) const {
        const CK_SESSION_HANDLE session = existing_watch_session(slot);
        if (session == CK_INVALID_HANDLE) return false;
        Bytes id(known.id.size());
        CK_ATTRIBUTE attribute = {CKA_ID, id.empty() ? nullptr : id.data(), id.size()};
        return functions_->C_GetAttributeValue(session, known.object, &attribute, 1) == CKR_OK &&
               attribute.ulValueLen == known.id.size() && id == known.id;
    }

    // Our own session on the slot's token, opened at the first need and kept
    // until the slot's sessions end (libp11 keeps its handles to itself).
    // It shares the token's login.
    CK_SESSION_HANDLE watch_session(PKCS11_SLOT* slot) {
        if (CK_SESSION_HANDLE session = existing_watch_session(slot); session != CK_INVALID_HANDLE) return session;
        if (!functions_) return CK_INVALID_HANDLE;
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        if (functions_->C_OpenSession(PKCS11_get_slotid_from_slot(slot), CKF_SERIAL_SESSION, nullptr, nullptr,
                                      &session) != CKR_OK)
            return CK_INVALID_HANDLE;
        watches_.push_back({slot, session});
        return session;
    }

    CK_SESSION_HANDLE existing_watch_session(PKCS11_SLOT* slot) const {
        for (const Watch& watch : watches_)
            if (watch.slot == slot) return watch.session;
        return CK_INVALID_HANDLE;
    }

    void close_watch_session(PKCS11_SLOT* slot) {
        std::erase_if(watches_, [&](const Watch& watch) {
            if (watch.slot != slot) return false;
            functions_->C_CloseSession(watch.session);
            return true;
        });
    }

    void close_watch_sessions() {
        for (const Watch& watch : watches_) functions_->C_CloseSession(watch.session);
        watches_.clear();
    }

    // The private key object with CKA_ID `id` on `session`'s token, and its
    // CKA_ALWAYS_AUTHENTICATE; CK_INVALID_HANDLE when not found.
    CK_OBJECT_HANDLE find_private_key(CK_SESSION_HANDLE session, const Bytes& id, bool& always_authenticate) const {
        CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &key_class, sizeof key_class},
                                 {CKA_ID, const_cast<std::uint8_t*>(id.data()), id.size()}};
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        CK_ULONG found = 0;
        if (functions_->C_FindObjectsInit(session, wanted, 2) == CKR_OK) {
            if (functions_->C_FindObjects(session, &key, 1, &found) != CKR_OK) found = 0;
            functions_->C_FindObjectsFinal(session);
        }
        if (found != 1) return CK_INVALID_HANDLE;
        CK_BBOOL always = CK_FALSE;
        CK_ATTRIBUTE attribute = {CKA_ALWAYS_AUTHENTICATE, &always, sizeof always};
        always_authenticate =
            functions_->C_GetAttributeValue(session, key, &attribute, 1) == CKR_OK && always == CK_TRUE;
        return key;
    }

    // The same on a session of its own, for a key not remembered.
    bool ask_always_authenticate(PKCS11_SLOT* slot, const Bytes& id) const {
        if (!functions_) return false;
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        if (functions_->C_OpenSession(PKCS11_get_slotid_from_slot(slot), CKF_SERIAL_SESSION, nullptr, nullptr,
                                      &session) != CKR_OK)
            return false;
        bool always = false;
        find_private_key(session, id, always);
        functions_->C_CloseSession(session);
        return always;
    }

    // The module's slots (only those holding a token, or all).
    std::optional<std::vector<CK_SLOT_ID>> slot_ids(bool with_token) const {
        CK_BBOOL present = with_token ? CK_TRUE : CK_FALSE;
        CK_ULONG count = 0;
        if (functions_->C_GetSlotList(present, nullptr, &count) != CKR_OK) return std::nullopt;
        std::vector<CK_SLOT_ID> ids(count);
        if (count && functions_->C_GetSlotList(present, ids.data(), &count) != CKR_OK) return std::nullopt;
        ids.resize(count);
        return ids;
    }

    TokenMap current_tokens() const {
        TokenMap tokens;
        if (!functions_) return view_;  // cannot ask: libp11's last view stands
        for (CK_SLOT_ID id : slot_ids(true).value_or(std::vector<CK_SLOT_ID>{})) {
            CK_TOKEN_INFO info{};
            if (functions_->C_GetTokenInfo(id, &info) != CKR_OK || !(info.flags & CKF_TOKEN_INITIALIZED)) continue;
            tokens[id] = identity_of(info);
        }
        return tokens;
    }

    // Whether every slot answers as libp11's enumeration requires: a slot
    // that says it holds a token must describe it or say it is gone.
    bool enumerable() const {
        if (!functions_) return true;
        auto ids = slot_ids(false);
        if (!ids) return false;
        for (CK_SLOT_ID id : *ids) {
            CK_SLOT_INFO slot{};
            if (functions_->C_GetSlotInfo(id, &slot) != CKR_OK) return false;
            if (!(slot.flags & CKF_TOKEN_PRESENT)) continue;
            CK_TOKEN_INFO token{};
            CK_RV rv = functions_->C_GetTokenInfo(id, &token);
            if (rv != CKR_OK && rv != CKR_TOKEN_NOT_PRESENT && rv != CKR_TOKEN_NOT_RECOGNIZED) return false;
        }
        return true;
    }

    TokenMap libp11_tokens() const {
        TokenMap tokens;
        for (unsigned i = 0; i < nslots_; ++i)
            if (slots_[i].token && slots_[i].token->initialized)
                tokens[PKCS11_get_slotid_from_slot(&slots_[i])] = identity_of(slots_[i].token);
        return tokens;
    }

    Pkcs11CtxPtr ctx_;
    bool loaded_ = false;
    bool enumerated_ = false;
    bool stale_ = false;  // libp11's slot list predates `view_`
    TokenMap view_;       // the initialised tokens the module reported last
    void* library_ = nullptr;
    CK_FUNCTION_LIST* functions_ = nullptr;
    PKCS11_SLOT* slots_ = nullptr;
    unsigned nslots_ = 0;
    std::vector<Located> located_;  // tokens found, with their slots (valid until reenumerate)
    std::vector<KnownKey> keys_;    // keys found, with their slots (same)
    std::vector<Watch> watches_;    // our own sessions, by slot (same)
};

namespace {

// A module, once loaded, stays loaded until the process ends, and is never
// finalised at exit either: modules keep static state of their own that may
// already be gone by then. One context per library file, since a second
// initialisation of the same library in one process would share (and
// finalise) the first one's state.
std::mutex g_modules_lock;
auto& g_loaded = *new std::map<std::string, std::shared_ptr<TokenModule>>;

std::string canonical_path(const std::string& path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    return ec ? path : canonical.string();
}

std::shared_ptr<TokenModule> module_for(const ModuleEntry& entry) {
    std::string key = canonical_path(entry.path);
    if (auto it = g_loaded.find(key); it != g_loaded.end()) return it->second;
    std::string error;
    auto module = TokenModule::load(entry, error);
    if (!module) {
        std::fprintf(stderr, "Skipping PKCS#11 module %s (%s): %s\n", entry.name.c_str(), entry.path.c_str(),
                     error.c_str());
        return nullptr;
    }
    g_loaded[key] = module;
    return module;
}

}  // namespace

namespace {

// Module files in p11-kit's format ("key: value" lines) in the folder named by
// SEALDESK_PKCS11_MODULES. p11-kit never reads a user's own registry for
// root, so this is how a root session registers a token for the service
// alone (the demo token does). They come before p11-kit's modules.
std::vector<ModuleEntry> extra_modules() {
    std::vector<ModuleEntry> entries;
    const char* folder = std::getenv("SEALDESK_PKCS11_MODULES");
    if (!folder || !*folder) return entries;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec))
        if (item.path().extension() == ".module") files.push_back(item.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        ModuleEntry entry;
        entry.name = file.stem().string();
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            std::size_t colon = line.find(':');
            if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
            std::string key = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
                value.pop_back();
            if (key == "module")
                entry.path = value;
            else if (key == "x-provider-name")
                entry.provider = wide_from_config(value);
            else if (key == "x-init-reserved")
                entry.init_args = value;
        }
        if (entry.path.empty()) continue;
        if (entry.path.find('/') == std::string::npos) entry.path = P11_MODULE_PATH "/" + entry.path;
        if (entry.provider.empty()) entry.provider = wide_from_config(entry.name);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

std::vector<ModuleEntry> registered_modules() {
    std::vector<ModuleEntry> entries = extra_modules();
    // Listed without initialising; released at once so that p11-kit never
    // finalises a module that libp11 then uses.
    // p11-kit says in one line on standard error which module it skipped.
    p11_kit_be_loud();
    CK_FUNCTION_LIST** modules = p11_kit_modules_load(nullptr, 0);
    p11_kit_be_quiet();
    if (!modules) return entries;
    for (CK_FUNCTION_LIST** m = modules; *m; ++m) {
        ModuleEntry entry;
        if (char* name = p11_kit_module_get_name(*m)) {
            entry.name = name;
            std::free(name);
        }
        if (char* file = p11_kit_module_get_filename(*m)) {
            entry.path = file;
            std::free(file);
        }
        if (char* provider = p11_kit_config_option(*m, "x-provider-name")) {
            entry.provider = wide_from_config(provider);
            std::free(provider);
        } else {
            entry.provider = wide_from_config(entry.name);
        }
        if (char* args = p11_kit_config_option(*m, "x-init-reserved")) {
            entry.init_args = args;
            std::free(args);
        }
        if (!entry.path.empty()) entries.push_back(std::move(entry));
    }
    p11_kit_modules_release(modules);
    return entries;
}

CertificateContext::CertificateContext(std::shared_ptr<TokenModule> module, TokenIdentity token, Bytes key_id,
                                       Bytes der, std::u16string provider)
    : module_(std::move(module)),
      token_(std::move(token)),
      key_id_(std::move(key_id)),
      der_(std::move(der)),
      provider_(std::move(provider)) {
    const unsigned char* p = der_.data();
    x509_.reset(d2i_X509(nullptr, &p, static_cast<long>(der_.size())));
    if (!x509_) throw std::invalid_argument("not a certificate");
}

CertificateContext::~CertificateContext() = default;

std::unique_ptr<CertificateStore> CertificateStore::open_personal() { return open_modules(registered_modules()); }

std::unique_ptr<CertificateStore> CertificateStore::open_modules(const std::vector<ModuleEntry>& entries) {
    auto store = std::unique_ptr<CertificateStore>(new CertificateStore);
    std::vector<std::pair<std::shared_ptr<TokenModule>, std::u16string>> modules;
    {
        std::lock_guard guard(g_modules_lock);
        std::set<std::string> seen;
        for (const ModuleEntry& entry : entries) {
            // The first registration of a library file wins.
            if (!seen.insert(canonical_path(entry.path)).second) continue;
            if (auto module = module_for(entry)) modules.emplace_back(module, entry.provider);
        }
    }
    for (auto& [module, provider] : modules) {
        std::lock_guard guard(module->lock);
        module->refresh();
        for (PKCS11_SLOT* slot : module->initialised_tokens()) {
            PKCS11_CERT* certs = nullptr;
            unsigned count = 0;
            if (PKCS11_enumerate_certs(slot->token, &certs, &count) != 0) {
                ERR_clear_error();
                continue;
            }
            TokenIdentity identity = identity_of(slot->token);
            for (unsigned i = 0; i < count; ++i) {
                if (!certs[i].x509) continue;
                unsigned char* der_bytes = nullptr;
                int len = i2d_X509(certs[i].x509, &der_bytes);
                OpenSslBytes der(der_bytes);
                if (len <= 0) continue;
                Bytes bytes(der.get(), der.get() + len);
                Bytes id(certs[i].id, certs[i].id + certs[i].id_len);
                try {
                    store->certificates_.push_back(std::make_shared<CertificateContext>(module, identity, std::move(id),
                                                                                        std::move(bytes), provider));
                } catch (const std::invalid_argument&) {
                }
            }
        }
    }
    return store;
}

void log_out_all_tokens() {
    std::vector<std::shared_ptr<TokenModule>> modules;
    {
        std::lock_guard guard(g_modules_lock);
        for (const auto& [path, module] : g_loaded) modules.push_back(module);
    }
    for (const auto& module : modules) {
        std::lock_guard guard(module->lock);
        module->log_out_everywhere();
    }
}

std::shared_ptr<PrivateKey> acquire_private_key(const CertificateHandle& certificate) {
    if (!certificate || !certificate->module()) return nullptr;
    TokenModule& module = *certificate->module();
    std::lock_guard guard(module.lock);
    PKCS11_SLOT* slot = module.locate(certificate->token(), &certificate->key_id());
    if (!slot) return nullptr;
    if (module.key(slot, certificate->key_id())) return std::make_shared<PrivateKey>(certificate, true);
    int logged_in = 0;
    if (PKCS11_is_logged_in(slot, 0, &logged_in) != 0) {
        ERR_clear_error();
        logged_in = 0;
    }
    if (!slot->token->loginRequired || logged_in) return nullptr;
    // The token hides its private objects until login. When it shows public
    // keys, the public half with the same CKA_ID tells whether the private key
    // is there; a token without public key objects may still hold it, which
    // the login will tell.
    PKCS11_KEY* public_keys = nullptr;
    unsigned count = 0;
    if (PKCS11_enumerate_public_keys(slot->token, &public_keys, &count) != 0) {
        ERR_clear_error();
        count = 0;
    }
    if (count == 0) return std::make_shared<PrivateKey>(certificate);
    const Bytes& id = certificate->key_id();
    for (unsigned i = 0; i < count; ++i)
        if (public_keys[i].id_len == id.size() && std::memcmp(public_keys[i].id, id.data(), id.size()) == 0)
            return std::make_shared<PrivateKey>(certificate);
    return nullptr;
}

KeyUse PrivateKey::use(const std::function<bool(EVP_PKEY*)>& operation) const {
    TokenModule& module = *certificate_->module();
    const TokenIdentity& identity = certificate_->token();
    TypedPin pin;      // the login PIN, typed and not yet presented
    TypedPin key_pin;  // the key's per-use PIN, typed and not yet used
    bool after_wrong_pin = false;
    int tries_left = -1;
    bool logged_in_here = false;   // this call logged in: the key must show now
    bool logged_in_again = false;  // the one fresh login after a lost one
    bool recovered = false;        // the one retry of a failed operation
    bool tries_low = false;
    // What the token says of the PIN tries left, for the prompt: a person
    // who sees the count is low stops before the token locks.
    auto read_tries = [&](PKCS11_SLOT* slot) {
        const TokenModule::PinState state = module.pin_state(slot);
        tries_left = state.locked ? 0 : state.final_try ? 1 : -1;
        tries_low = state.count_low;
    };
    for (;;) {
        enum class Ask { Nothing, LoginPin, KeyPin } ask = Ask::Nothing;
        {
            std::lock_guard guard(module.lock);
            // Right after the acquisition that found the token, its check
            // stands; every later pass asks the token again.
            PKCS11_SLOT* slot = token_checked_.exchange(false) ? module.located(identity) : nullptr;
            if (!slot) slot = module.locate(identity, &certificate_->key_id());
            if (!slot) return KeyUse::Failed;
            if (pin) {
                int rc = PKCS11_login(slot, 0,
                                      pin.text().empty() && slot->token->secureLogin ? nullptr : pin.text().c_str());
                pin.wipe();
                auto codes = drain_token_errors();
                if (rc != 0 && !codes.count(kUserAlreadyLoggedIn)) {
                    if (!codes.count(kPinIncorrect) || codes.count(kPinLocked)) return KeyUse::Failed;
                    slot = module.locate(identity);
                    if (!slot) return KeyUse::Failed;
                    after_wrong_pin = true;
                    read_tries(slot);
                    if (tries_left == 0) return KeyUse::Failed;
                    ask = Ask::LoginPin;
                } else {
                    logged_in_here = true;
                    module.forget_keys(slot);  // the login shows the token's private objects
                }
            }
            if (ask == Ask::Nothing) {
                PKCS11_KEY* key = module.key(slot, certificate_->key_id());
                if (!key) {
                    // Logged in by this very call, or a token that needs no
                    // login: what it shows now is all there is.
                    if (logged_in_here || !slot->token->loginRequired) return KeyUse::KeyAbsent;
                    int logged_in = 0;
                    if (PKCS11_is_logged_in(slot, 0, &logged_in) != 0) logged_in = 0;
                    ERR_clear_error();
                    if (logged_in) {
                        // The token shows no key although libp11 believes it
                        // is logged in: either the key is not there, or the
                        // login was lost behind libp11's back. Log in anew
                        // once to tell them apart.
                        if (logged_in_again) return KeyUse::KeyAbsent;
                        logged_in_again = true;
                        module.end_sessions(slot);
                    }
                    if (slot->token->secureLogin) {
                        pin.set(std::string());  // the reader's PIN pad takes it
                        continue;
                    }
                    read_tries(slot);
                    if (tries_left == 0) return KeyUse::Failed;  // locked: no PIN can help
                    ask = Ask::LoginPin;
                } else if (!key_pin && !slot->token->secureLogin &&
                           module.always_authenticate(slot, certificate_->key_id())) {
                    // Asked with the lock released, so that the token's other
                    // users need not wait for the person at the machine. (A
                    // PIN pad reader takes it inside the operation instead.)
                    ask = Ask::KeyPin;
                } else {
                    EvpPkeyPtr evp(PKCS11_get_private_key(key));
                    if (!evp) {
                        ERR_clear_error();
                        return KeyUse::Failed;
                    }
                    t_key_pin = key_pin ? &key_pin.text() : nullptr;
                    t_key_pin_missing = false;
                    ERR_clear_error();
                    bool ok = operation(evp.get());
                    t_key_pin = nullptr;
                    key_pin.wipe();
                    evp.reset();
                    auto codes = drain_token_errors();
                    if (ok) return KeyUse::Done;
                    if (t_key_pin_missing || codes.count(kPinIncorrect)) {
                        // The token keeps the operation started before the
                        // PIN was refused; only closing the sessions ends it.
                        module.end_sessions(slot);
                        return KeyUse::Failed;
                    }
                    // The key object, the session or the login is not what it was (the
                    // token was pulled and put back, or changed by another program): a
                    // key found earlier is used without asking the token first.
                    bool recoverable = false;
                    for (unsigned long code :
                         {kObjectHandleInvalid, kKeyHandleInvalid, kUserNotLoggedIn, kOperationActive,
                          kSessionHandleInvalid, kSessionClosed, kDeviceRemoved, kTokenNotPresent})
                        recoverable = recoverable || codes.count(code);
                    if (!recoverable || recovered) return KeyUse::Failed;
                    recovered = true;
                    // Stale key objects or a lost login: start over with
                    // fresh slot, key and session objects (a PIN is asked
                    // again when the token needs one).
                    module.reenumerate();
                    logged_in_here = false;
                    continue;
                }
            }
        }
        PinRequest request;
        request.token_label = wide_from_config(identity.label);
        if (ask == Ask::LoginPin) {
            request.tries_left = tries_left;
            request.after_wrong_pin = after_wrong_pin;
            request.tries_low = tries_low;
        }
        std::optional<std::string> typed = dialogs().enter_pin(request, current_requester());
        if (!typed) return KeyUse::Failed;
        // An empty PIN is never right, and a token counts it as a failed
        // try like any other; asked again instead of sent.
        if (typed->empty()) continue;
        (ask == Ask::LoginPin ? pin : key_pin).set(*typed);
        OPENSSL_cleanse(typed->data(), typed->size());
    }
}

std::optional<Bytes> PrivateKey::sign_pkcs1(const Bytes& digest_info, KeyUse* outcome) const {
    Bytes signature;
    KeyUse result = use([&](EVP_PKEY* key) {
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
        if (!ctx) return false;
        std::size_t size = 0;
        bool done = EVP_PKEY_sign_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_sign(ctx.get(), nullptr, &size, digest_info.data(), digest_info.size()) == 1;
        if (done) {
            signature.resize(size);
            done = EVP_PKEY_sign(ctx.get(), signature.data(), &size, digest_info.data(), digest_info.size()) == 1;
            signature.resize(size);
        }
        return done;
    });
    if (outcome) *outcome = result;
    if (result != KeyUse::Done) return std::nullopt;
    return signature;
}

}  // namespace sealdesk::platform
