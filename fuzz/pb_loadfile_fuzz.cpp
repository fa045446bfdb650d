// Schema loader on arbitrary file text: the input is written to a scratch file and loaded into a fresh
// registry, then references are resolved. Oracle: no crash or sanitizer report, and the registry keeps its
// invariants (field ids 1..255 and unique per message, the highest id recorded, every name and id in both
// maps, required fields exactly the non-optional ones, resolved message fields pointing into the registry).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "PB_Lua/PBLoader.h"
#include "PB_Lua/PB_Base.h"
#include "util/LogService.h"
#include "fuzz_check.h"

namespace {

const std::string& scratchPath() {
    static const std::string path = [] {
        log_service::instance()->set_level(NONE);
        return "/tmp/pb_loadfile_fuzz_" + std::to_string(getpid()) + ".proto";
    }();
    return path;
}

void checkRegistry(CPBMetaData& meta) {
    for (auto& pkg : meta.vecPkg) {
        for (auto& msg : pkg->vecMsgList) {
            CHECK(msg->pHostPkg == pkg.get());
            CHECK(meta.m_MapFullName2PBMsgInfo[pkg->strPkgName + "." + msg->strMsgName] == msg.get());
            uint32_t maxId = 0;
            for (auto& f : msg->vecFieldInfo) {
                CHECK(f->fld_id >= 1 && f->fld_id <= 255);
                if (static_cast<uint32_t>(f->fld_id) > maxId) maxId = static_cast<uint32_t>(f->fld_id);
                CHECK(msg->MapID2FldInfo[f->fld_id] == f.get());
                CHECK(msg->MapName2FldInfo[f->strFldName] == f.get());
                CHECK(msg->RequiredFlds.count(f->fld_id) == (f->bOptional ? 0u : 1u));
                CHECK(f->pMsgInfoThis == msg.get());
                CHECK((f->iDataType == PBBase::PBDT_MESSAGE) == (f->pMsgInfoRef != nullptr));
            }
            CHECK(msg->field_id_max == maxId);
            CHECK(msg->MapID2FldInfo.size() == msg->vecFieldInfo.size());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = scratchPath();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) fwrite(data, 1, size, f);
    fclose(f);
    CPBMetaData meta;
    std::string err;
    PBBase::CPBMessagePkg* pkg = nullptr;
    pbc_loadfile(&meta, path.c_str(), &pkg, &err);
    FixMsgRef(&meta, &err);
    checkRegistry(meta);
    unlink(path.c_str());
    return 0;
}
