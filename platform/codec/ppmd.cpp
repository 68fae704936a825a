// PPMd variant I, revision 1 (ZIP method 98): written from the published description of the
// algorithm (prediction by partial matching with information inheritance, secondary escape
// estimation, binary-context probabilities, and a sub-allocator of 12-byte units whose
// exhaustion either restarts the model or cuts it down).
//
// Layout of the model memory (one block of memMB MB):
//
//   Base+AlignOffset                                                              Base+AlignOffset+Size
//   | text (symbols seen, grows up) ... | UnitsStart: units (free lists) | LoUnit ... HiUnit | contexts |
//
// Units are 12 bytes. A context is one unit; the states of a context with n symbols take
// ceil(n/2) units. Every reference inside the block is a 32-bit offset from Base; offset 0 is
// "none". The exact order of allocation matters: encoder and decoder must run out of memory at
// the same symbol, and so must a peer's coder, so the allocator below follows the published one
// step by step.
//
// Safety: the model only ever changes through the symbols decoded, so damaged input cannot break
// its invariants (any byte sequence is a valid history; the fuzz target grows inputs to drive the
// model through restarts and cuts); what damaged input can do is drive the range decoder to counts
// outside the totals or past the end of the data, which the decoder reports as an error. Its
// exclusion loop is bounded all the same.
//
// The coder writes the same bytes as 7z's PPMd ZIP method for the same parameters.
#include "platform/codec/ppmd.h"

#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_PPMD_PLAIN_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KV_PPMD_PLAIN_HEAP 1
#endif

namespace kvcodec {
namespace {

constexpr int kOk = 0;
constexpr int kDataError = -3;
constexpr int kMemError = -4;
constexpr int kUnsupported = -6;

constexpr unsigned kMinOrder = 2;
constexpr unsigned kMaxOrder = 16;
constexpr unsigned kMaxMemMB = 256;

constexpr unsigned kUnitSize = 12;
constexpr unsigned kMaxFreq = 124;
constexpr unsigned kIntBits = 7;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kBinScale = 1u << (kIntBits + kPeriodBits);
constexpr unsigned kNumIndexes = 4 + 4 + 4 + 26;
constexpr uint32_t kEmptyNode = 0xFFFFFFFF;
constexpr unsigned kCutOffKeepOrder = 9; // one-symbol contexts up to this order survive a cut

constexpr unsigned kRestoreRestart = 0;
constexpr unsigned kRestoreCutOff = 1;

constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kBot = 1u << 15;

constexpr uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

inline unsigned GetMean(unsigned prob) {
    return (prob + (1u << (kPeriodBits - 2))) >> kPeriodBits;
}

// The three records overlay one another in the model's block (a one-symbol context holds its
// state in its own bytes, a freed unit becomes a node), so they are declared as aliasing anything,
// like bytes; the file needs no special compiler switches.
#define KV_PPMD_OVERLAY __attribute__((__may_alias__))

struct KV_PPMD_OVERLAY TState {
    uint8_t Symbol;
    uint8_t Freq;
    uint16_t SuccessorLow;
    uint16_t SuccessorHigh;
};

// NumStats is the number of symbols minus one. A context with one symbol keeps that state in
// place of SummFreq and Stats (bytes 2..7).
struct KV_PPMD_OVERLAY TContext {
    uint8_t NumStats;
    uint8_t Flags;
    uint16_t SummFreq;
    uint32_t Stats;
    uint32_t Suffix;
};

struct TSee {
    uint16_t Summ;
    uint8_t Shift;
    uint8_t Count;
};

struct KV_PPMD_OVERLAY TNode {
    uint32_t Stamp;
    uint32_t Next;
    uint32_t NU;
};

static_assert(sizeof(TState) == 6 && sizeof(TContext) == kUnitSize && sizeof(TNode) == kUnitSize);

inline uint32_t Successor(const TState* s) {
    return s->SuccessorLow | (uint32_t(s->SuccessorHigh) << 16);
}
inline void SetSuccessor(TState* s, uint32_t v) {
    s->SuccessorLow = uint16_t(v);
    s->SuccessorHigh = uint16_t(v >> 16);
}
inline TState* OneState(TContext* c) {
    return reinterpret_cast<TState*>(&c->SummFreq);
}
inline void SwapStates(TState* a, TState* b) {
    TState t = *a;
    *a = *b;
    *b = t;
}
inline void SeeUpdate(TSee* see) {
    if (see->Shift < kPeriodBits && --see->Count == 0) {
        see->Summ = uint16_t(see->Summ << 1);
        see->Count = uint8_t(3 << see->Shift++);
    }
}

// ---------------------------------------------------------------------------------------------
// The model's memory block. The model visits it at random, so it asks for huge pages: with 4 KB
// pages the TLB misses cost a third of the run at 64 MB. Builds with the address sanitizer take
// the plain heap, where the sanitizer sees every access.

class TModelMemory {
public:
    TModelMemory() = default;
    TModelMemory(const TModelMemory&) = delete;
    TModelMemory& operator=(const TModelMemory&) = delete;
    ~TModelMemory() { Release(); }

    uint8_t* Allocate(size_t size) {
        Release();
#ifdef KV_PPMD_PLAIN_HEAP
        fHeap.reset(new (std::nothrow) uint8_t[size]);
        return fHeap.get();
#else
        constexpr size_t kHuge = size_t(2) << 20;
        fMapSize = size + kHuge;
        void* map = mmap(nullptr, fMapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            fMapSize = 0;
            return nullptr;
        }
        fMap = static_cast<uint8_t*>(map);
        uint8_t* aligned = fMap + ((kHuge - reinterpret_cast<uintptr_t>(fMap) % kHuge) % kHuge);
        madvise(aligned, size, MADV_HUGEPAGE); // a hint; without it the block works the same
        return aligned;
#endif
    }

private:
    void Release() {
        fHeap.reset();
        if (fMap) munmap(fMap, fMapSize);
        fMap = nullptr;
        fMapSize = 0;
    }

    std::unique_ptr<uint8_t[]> fHeap;
    uint8_t* fMap = nullptr;
    size_t fMapSize = 0;
};

// ---------------------------------------------------------------------------------------------
// The model with its sub-allocator.

class TModel {
public:
    TModel();
    bool Allocate(uint32_t size);
    void Init(unsigned maxOrder, unsigned restoreMethod);

    TContext* fMinContext = nullptr;
    TContext* fMaxContext = nullptr;
    TState* fFoundState = nullptr;
    unsigned fOrderFall = 0;
    unsigned fInitEsc = 0;
    unsigned fPrevSuccess = 0;
    unsigned fMaxOrder = 0;
    int32_t fRunLength = 0;
    int32_t fInitRL = 0;
    TSee fDummySee{};
    TSee fSee[24][32]{};
    uint16_t fBinSumm[25][64]{};
    uint8_t fNS2BSIndx[256]{};
    uint8_t fNS2Indx[260]{};

    TContext* Ctx(uint32_t ref) const { return reinterpret_cast<TContext*>(fBase + ref); }
    TState* Stats(const TContext* c) const { return reinterpret_cast<TState*>(fBase + c->Stats); }
    TContext* Suffix(const TContext* c) const { return Ctx(c->Suffix); }
    uint32_t Ref(const void* p) const { return uint32_t(static_cast<const uint8_t*>(p) - fBase); }

    uint16_t* BinSumm() {
        const TState* s = OneState(fMinContext);
        return &fBinSumm[fNS2Indx[s->Freq - 1]][fNS2BSIndx[Suffix(fMinContext)->NumStats] + fPrevSuccess +
                                                fMinContext->Flags + ((fRunLength >> 26) & 0x20)];
    }
    TSee* MakeEscFreq(unsigned numMasked, uint32_t* escFreq);

    void Update1();
    void Update1_0();
    void Update2();
    void UpdateBin();

private:
    // allocator
    unsigned I2U(unsigned indx) const { return fIndx2Units[indx]; }
    unsigned U2I(unsigned nu) const { return fUnits2Indx[nu - 1]; }
    static uint32_t U2B(unsigned nu) { return uint32_t(nu) * kUnitSize; }
    TNode* Node(uint32_t ref) const { return reinterpret_cast<TNode*>(fBase + ref); }

    void InsertNode(void* node, unsigned indx);
    void* RemoveNode(unsigned indx);
    void SplitBlock(void* ptr, unsigned oldIndx, unsigned newIndx);
    void GlueFreeBlocks();
    void* AllocUnitsRare(unsigned indx);
    void* AllocUnits(unsigned indx);
    TContext* AllocContext();
    void FreeUnits(void* ptr, unsigned nu) { InsertNode(ptr, U2I(nu)); }
    void SpecialFreeUnit(void* ptr);
    void* ShrinkUnits(void* oldPtr, unsigned oldNU, unsigned newNU);
    void* MoveUnitsUp(void* oldPtr, unsigned nu);
    void ExpandTextArea();
    uint32_t GetUsedMemory() const;

    // model
    void RestartModel();
    void Rescale();
    void NextContext();
    void UpdateModel();
    TContext* CreateSuccessors(bool skip, TState* s1, TContext* c);
    TContext* ReduceOrder(TState* s1, TContext* c);
    void RestoreModel(TContext* c1);
    void Refresh(TContext* ctx, unsigned oldNU, unsigned scale);
    uint32_t CutOff(TContext* ctx, unsigned order);

    TModelMemory fMemory;
    uint8_t* fBase = nullptr;
    uint32_t fSize = 0;
    uint32_t fAlignOffset = 0;
    uint8_t* fLoUnit = nullptr;
    uint8_t* fHiUnit = nullptr;
    uint8_t* fText = nullptr;
    uint8_t* fUnitsStart = nullptr;
    uint32_t fGlueCount = 0;
    unsigned fRestoreMethod = 0;
    uint8_t fIndx2Units[kNumIndexes]{};
    uint8_t fUnits2Indx[128]{};
    uint32_t fFreeList[kNumIndexes]{};
    uint32_t fStamps[kNumIndexes]{};
};

TModel::TModel() {
    unsigned k = 0;
    for (unsigned i = 0; i < kNumIndexes; i++) {
        k += (i >= 12 ? 4 : (i >> 2) + 1);
        fIndx2Units[i] = uint8_t(k);
    }
    for (unsigned i = 0, n = 0; n < 128; n++) {
        if (fIndx2Units[i] < n + 1) i++;
        fUnits2Indx[n] = uint8_t(i);
    }
    fNS2BSIndx[0] = 0 << 1;
    fNS2BSIndx[1] = 1 << 1;
    std::memset(fNS2BSIndx + 2, 2 << 1, 9);
    std::memset(fNS2BSIndx + 11, 3 << 1, 256 - 11);
    unsigned i = 0;
    for (; i < 5; i++)
        fNS2Indx[i] = uint8_t(i);
    for (unsigned m = i, step = 1; i < 260; i++) {
        fNS2Indx[i] = uint8_t(m);
        if (--step == 0) step = (++m) - 4;
    }
}

bool TModel::Allocate(uint32_t size) {
    fAlignOffset = 4 - (size & 3);
    // One spare unit past the end keeps every read of a node header inside the block.
    fBase = fMemory.Allocate(fAlignOffset + size + kUnitSize);
    if (!fBase) return false;
    fSize = size;
    return true;
}

void TModel::Init(unsigned maxOrder, unsigned restoreMethod) {
    fMaxOrder = maxOrder;
    fRestoreMethod = restoreMethod;
    RestartModel();
    fDummySee.Shift = kPeriodBits;
    fDummySee.Summ = 0;
    fDummySee.Count = 64;
}

// ---------------------------------------------------------------------------------------------
// Sub-allocator. Free blocks sit in lists by size index; a free block's first word is the
// stamp kEmptyNode, which GlueFreeBlocks and ExpandTextArea use to find neighbours.

void TModel::InsertNode(void* node, unsigned indx) {
    TNode* n = static_cast<TNode*>(node);
    n->Stamp = kEmptyNode;
    n->Next = fFreeList[indx];
    n->NU = I2U(indx);
    fFreeList[indx] = Ref(node);
    fStamps[indx]++;
}

void* TModel::RemoveNode(unsigned indx) {
    TNode* node = Node(fFreeList[indx]);
    fFreeList[indx] = node->Next;
    fStamps[indx]--;
    return node;
}

void TModel::SplitBlock(void* ptr, unsigned oldIndx, unsigned newIndx) {
    const unsigned nu = I2U(oldIndx) - I2U(newIndx);
    uint8_t* p = static_cast<uint8_t*>(ptr) + U2B(I2U(newIndx));
    unsigned i = U2I(nu);
    if (I2U(i) != nu) {
        const unsigned k = I2U(--i);
        InsertNode(p + U2B(k), nu - k - 1);
    }
    InsertNode(p, i);
}

void TModel::GlueFreeBlocks() {
    uint32_t head = 0;
    uint32_t* prev = &head;

    fGlueCount = 1 << 13;
    std::memset(fStamps, 0, sizeof(fStamps));

    // The root context always holds the top unit, so only the gap at LoUnit needs a guard.
    if (fLoUnit != fHiUnit) reinterpret_cast<TNode*>(fLoUnit)->Stamp = 0;

    // Chain every free block into one list, merging each with the free blocks right above it.
    for (unsigned i = 0; i < kNumIndexes; i++) {
        uint32_t next = fFreeList[i];
        fFreeList[i] = 0;
        while (next != 0) {
            TNode* node = Node(next);
            uint32_t nu = node->NU;
            *prev = next;
            next = node->Next;
            if (nu != 0) {
                prev = &node->Next;
                TNode* node2;
                while ((node2 = node + nu)->Stamp == kEmptyNode) {
                    nu += node2->NU;
                    node2->NU = 0;
                    node->NU = nu;
                }
            }
        }
    }
    *prev = 0;

    // Refill the lists.
    while (head != 0) {
        TNode* node = Node(head);
        uint32_t nu = node->NU;
        head = node->Next;
        if (nu == 0) continue;
        for (; nu > 128; nu -= 128, node += 128)
            InsertNode(node, kNumIndexes - 1);
        unsigned i = U2I(nu);
        if (I2U(i) != nu) {
            const unsigned k = I2U(--i);
            InsertNode(node + k, nu - k - 1);
        }
        InsertNode(node, i);
    }
}

void* TModel::AllocUnitsRare(unsigned indx) {
    if (fGlueCount == 0) {
        GlueFreeBlocks();
        if (fFreeList[indx] != 0) return RemoveNode(indx);
    }
    unsigned i = indx;
    do {
        if (++i == kNumIndexes) {
            const uint32_t numBytes = U2B(I2U(indx));
            fGlueCount--;
            if (uint32_t(fUnitsStart - fText) > numBytes) {
                fUnitsStart -= numBytes;
                return fUnitsStart;
            }
            return nullptr;
        }
    } while (fFreeList[i] == 0);
    void* block = RemoveNode(i);
    SplitBlock(block, i, indx);
    return block;
}

void* TModel::AllocUnits(unsigned indx) {
    if (fFreeList[indx] != 0) return RemoveNode(indx);
    const uint32_t numBytes = U2B(I2U(indx));
    if (numBytes <= uint32_t(fHiUnit - fLoUnit)) {
        void* block = fLoUnit;
        fLoUnit += numBytes;
        return block;
    }
    return AllocUnitsRare(indx);
}

TContext* TModel::AllocContext() {
    if (fHiUnit != fLoUnit) return reinterpret_cast<TContext*>(fHiUnit -= kUnitSize);
    if (fFreeList[0] != 0) return static_cast<TContext*>(RemoveNode(0));
    return static_cast<TContext*>(AllocUnitsRare(0));
}

void TModel::SpecialFreeUnit(void* ptr) {
    if (static_cast<uint8_t*>(ptr) != fUnitsStart)
        InsertNode(ptr, 0);
    else
        fUnitsStart += kUnitSize;
}

void* TModel::ShrinkUnits(void* oldPtr, unsigned oldNU, unsigned newNU) {
    const unsigned i0 = U2I(oldNU);
    const unsigned i1 = U2I(newNU);
    if (i0 == i1) return oldPtr;
    if (fFreeList[i1] != 0) {
        void* ptr = RemoveNode(i1);
        std::memcpy(ptr, oldPtr, U2B(newNU));
        InsertNode(oldPtr, i0);
        return ptr;
    }
    SplitBlock(oldPtr, i0, i1);
    return oldPtr;
}

// Moves a block near the text area into a free block higher up, so that the text can grow.
void* TModel::MoveUnitsUp(void* oldPtr, unsigned nu) {
    const unsigned indx = U2I(nu);
    if (static_cast<uint8_t*>(oldPtr) > fUnitsStart + 16 * 1024 || Ref(oldPtr) > fFreeList[indx])
        return oldPtr;
    void* ptr = RemoveNode(indx);
    std::memcpy(ptr, oldPtr, U2B(nu));
    if (static_cast<uint8_t*>(oldPtr) != fUnitsStart)
        InsertNode(oldPtr, indx);
    else
        fUnitsStart += U2B(I2U(indx));
    return ptr;
}

// Free blocks right at UnitsStart go back to the text area.
void TModel::ExpandTextArea() {
    uint32_t count[kNumIndexes] = {};
    if (fLoUnit != fHiUnit) reinterpret_cast<TNode*>(fLoUnit)->Stamp = 0;
    TNode* node = reinterpret_cast<TNode*>(fUnitsStart);
    for (; node->Stamp == kEmptyNode; node += node->NU) {
        node->Stamp = 0;
        count[U2I(node->NU)]++;
    }
    fUnitsStart = reinterpret_cast<uint8_t*>(node);

    for (unsigned i = 0; i < kNumIndexes; i++) {
        uint32_t* next = &fFreeList[i];
        while (count[i] != 0) {
            TNode* n = Node(*next);
            if (n->Stamp == 0) {
                *next = n->Next;
                fStamps[i]--;
                count[i]--;
            } else {
                next = &n->Next;
            }
        }
    }
}

uint32_t TModel::GetUsedMemory() const {
    uint32_t v = 0;
    for (unsigned i = 0; i < kNumIndexes; i++)
        v += fStamps[i] * I2U(i);
    return fSize - uint32_t(fHiUnit - fLoUnit) - uint32_t(fUnitsStart - fText) - U2B(v);
}

// ---------------------------------------------------------------------------------------------
// Model.

void TModel::RestartModel() {
    std::memset(fFreeList, 0, sizeof(fFreeList));
    std::memset(fStamps, 0, sizeof(fStamps));

    fText = fBase + fAlignOffset;
    fHiUnit = fText + fSize;
    fLoUnit = fUnitsStart = fHiUnit - fSize / 8 / kUnitSize * 7 * kUnitSize;
    fGlueCount = 0;

    fOrderFall = fMaxOrder;
    fRunLength = fInitRL = -int32_t(fMaxOrder < 12 ? fMaxOrder : 12) - 1;
    fPrevSuccess = 0;

    fHiUnit -= kUnitSize;
    fMinContext = fMaxContext = reinterpret_cast<TContext*>(fHiUnit);
    fMinContext->Suffix = 0;
    fMinContext->NumStats = 255;
    fMinContext->Flags = 0;
    fMinContext->SummFreq = 256 + 1;
    fFoundState = reinterpret_cast<TState*>(fLoUnit);
    fLoUnit += U2B(256 / 2);
    fMinContext->Stats = Ref(fFoundState);
    for (unsigned i = 0; i < 256; i++) {
        TState* s = &fFoundState[i];
        s->Symbol = uint8_t(i);
        s->Freq = 1;
        SetSuccessor(s, 0);
    }

    for (unsigned i = 0, m = 0; m < 25; m++) {
        while (fNS2Indx[i] == m)
            i++;
        for (unsigned k = 0; k < 8; k++) {
            const uint16_t val = uint16_t(kBinScale - kInitBinEsc[k] / (i + 1));
            for (unsigned r = 0; r < 64; r += 8)
                fBinSumm[m][k + r] = val;
        }
    }
    for (unsigned i = 0, m = 0; m < 24; m++) {
        while (fNS2Indx[i + 3] == m + 3)
            i++;
        for (unsigned k = 0; k < 32; k++) {
            TSee* s = &fSee[m][k];
            s->Shift = kPeriodBits - 4;
            s->Summ = uint16_t((2 * i + 5) << s->Shift);
            s->Count = 7;
        }
    }
}

void TModel::Refresh(TContext* ctx, unsigned oldNU, unsigned scale) {
    unsigned i = ctx->NumStats;
    TState* s = static_cast<TState*>(ShrinkUnits(Stats(ctx), oldNU, (i + 2) >> 1));
    ctx->Stats = Ref(s);
    unsigned flags = (ctx->Flags & (0x10 + 0x04 * scale)) + 0x08 * (s->Symbol >= 0x40);
    unsigned escFreq = ctx->SummFreq - s->Freq;
    unsigned sumFreq = (s->Freq = uint8_t((s->Freq + scale) >> scale));
    do {
        escFreq -= (++s)->Freq;
        sumFreq += (s->Freq = uint8_t((s->Freq + scale) >> scale));
        flags |= 0x08 * (s->Symbol >= 0x40);
    } while (--i);
    ctx->SummFreq = uint16_t(sumFreq + ((escFreq + scale) >> scale));
    ctx->Flags = uint8_t(flags);
}

uint32_t TModel::CutOff(TContext* ctx, unsigned order) {
    if (ctx->NumStats == 0) {
        TState* s = OneState(ctx);
        if (fBase + Successor(s) >= fUnitsStart) {
            if (order < fMaxOrder)
                SetSuccessor(s, CutOff(Ctx(Successor(s)), order + 1));
            else
                SetSuccessor(s, 0);
            if (Successor(s) != 0 || order <= kCutOffKeepOrder) return Ref(ctx);
        }
        SpecialFreeUnit(ctx);
        return 0;
    }

    const unsigned nu = (unsigned(ctx->NumStats) + 2) >> 1;
    ctx->Stats = Ref(MoveUnitsUp(Stats(ctx), nu));
    int i = ctx->NumStats;
    // The walk is bound by memory latency: fetch all children at once before visiting them.
    if (order < fMaxOrder)
        for (const TState* s = Stats(ctx) + i; s >= Stats(ctx); s--)
            if (fBase + Successor(s) >= fUnitsStart) __builtin_prefetch(fBase + Successor(s));
    for (TState* s = Stats(ctx) + i; s >= Stats(ctx); s--) {
        if (fBase + Successor(s) < fUnitsStart) {
            TState* s2 = Stats(ctx) + (i--);
            SetSuccessor(s, 0);
            SwapStates(s, s2);
        } else if (order < fMaxOrder) {
            SetSuccessor(s, CutOff(Ctx(Successor(s)), order + 1));
        } else {
            SetSuccessor(s, 0);
        }
    }

    if (i != ctx->NumStats && order != 0) {
        ctx->NumStats = uint8_t(i);
        TState* s = Stats(ctx);
        if (i < 0) {
            FreeUnits(s, nu);
            SpecialFreeUnit(ctx);
            return 0;
        }
        if (i == 0) {
            ctx->Flags = uint8_t((ctx->Flags & 0x10) + 0x08 * (s->Symbol >= 0x40));
            *OneState(ctx) = *s;
            FreeUnits(s, nu);
            OneState(ctx)->Freq = uint8_t((unsigned(OneState(ctx)->Freq) + 11) >> 3);
        } else {
            Refresh(ctx, nu, ctx->SummFreq > 16 * unsigned(i));
        }
    }
    return Ref(ctx);
}

// Called when memory ran out while contexts from MaxContext down to c1 (exclusive) had the new
// symbol added already: takes it back out, then restarts or cuts the model.
void TModel::RestoreModel(TContext* c1) {
    fText = fBase + fAlignOffset;
    TContext* c = fMaxContext;
    for (; c != c1; c = Suffix(c)) {
        if (--(c->NumStats) == 0) {
            TState* s = Stats(c);
            c->Flags = uint8_t((c->Flags & 0x10) + 0x08 * (s->Symbol >= 0x40));
            *OneState(c) = *s;
            SpecialFreeUnit(s);
            OneState(c)->Freq = uint8_t((unsigned(OneState(c)->Freq) + 11) >> 3);
        } else {
            Refresh(c, (c->NumStats + 3) >> 1, 0);
        }
    }
    for (; c != fMinContext; c = Suffix(c)) {
        if (c->NumStats == 0)
            OneState(c)->Freq = uint8_t(OneState(c)->Freq - (OneState(c)->Freq >> 1));
        else if ((c->SummFreq += 4) > 128 + 4 * c->NumStats)
            Refresh(c, (c->NumStats + 2) >> 1, 1);
    }

    if (fRestoreMethod == kRestoreRestart || GetUsedMemory() < (fSize >> 1)) {
        RestartModel();
    } else {
        while (fMaxContext->Suffix != 0)
            fMaxContext = Suffix(fMaxContext);
        do {
            CutOff(fMaxContext, 0);
            ExpandTextArea();
        } while (GetUsedMemory() > 3 * (fSize >> 2));
        fGlueCount = 0;
        fOrderFall = fMaxOrder;
    }
}

TContext* TModel::CreateSuccessors(bool skip, TState* s1, TContext* c) {
    const uint32_t upBranch = Successor(fFoundState);
    TState* ps[kMaxOrder + 2];
    unsigned numPs = 0;
    if (!skip) ps[numPs++] = fFoundState;

    while (c->Suffix != 0) {
        TState* s;
        c = Suffix(c);
        if (s1) {
            s = s1;
            s1 = nullptr;
        } else if (c->NumStats != 0) {
            const uint8_t sym = fFoundState->Symbol;
            for (s = Stats(c); s->Symbol != sym; s++) {
            }
            if (s->Freq < kMaxFreq - 9) {
                s->Freq++;
                c->SummFreq++;
            }
        } else {
            s = OneState(c);
            s->Freq = uint8_t(s->Freq + ((Suffix(c)->NumStats == 0) & (s->Freq < 24)));
        }
        const uint32_t successor = Successor(s);
        if (successor != upBranch) {
            c = Ctx(successor);
            break;
        }
        if (numPs == sizeof(ps) / sizeof(ps[0])) return nullptr; // deeper than any order: not reached
        ps[numPs++] = s;
    }
    if (numPs == 0) return c;

    TState upState;
    upState.Symbol = fBase[upBranch];
    SetSuccessor(&upState, upBranch + 1);
    const uint8_t flags = uint8_t(0x10 * (fFoundState->Symbol >= 0x40) + 0x08 * (upState.Symbol >= 0x40));

    if (c->NumStats == 0) {
        upState.Freq = OneState(c)->Freq;
    } else {
        TState* s;
        for (s = Stats(c); s->Symbol != upState.Symbol; s++) {
        }
        const unsigned cf = s->Freq - 1u;
        const unsigned s0 = c->SummFreq - c->NumStats - cf;
        upState.Freq = uint8_t(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((cf + 2 * s0 - 3) / s0)));
    }

    do {
        TContext* c1 = AllocContext();
        if (!c1) return nullptr;
        c1->NumStats = 0;
        c1->Flags = flags;
        *OneState(c1) = upState;
        c1->Suffix = Ref(c);
        SetSuccessor(ps[--numPs], Ref(c1));
        c = c1;
    } while (numPs != 0);
    return c;
}

TContext* TModel::ReduceOrder(TState* s1, TContext* c) {
    TState* s = nullptr;
    TContext* c1 = c;
    const uint32_t upBranch = Ref(fText);

    SetSuccessor(fFoundState, upBranch);
    fOrderFall++;

    for (;;) {
        if (s1) {
            c = Suffix(c);
            s = s1;
            s1 = nullptr;
        } else {
            if (c->Suffix == 0) return c;
            c = Suffix(c);
            if (c->NumStats != 0) {
                const uint8_t sym = fFoundState->Symbol;
                for (s = Stats(c); s->Symbol != sym; s++) {
                }
                if (s->Freq < kMaxFreq - 9) {
                    s->Freq += 2;
                    c->SummFreq += 2;
                }
            } else {
                s = OneState(c);
                s->Freq = uint8_t(s->Freq + (s->Freq < 32));
            }
        }
        if (Successor(s) != 0) break;
        SetSuccessor(s, upBranch);
        fOrderFall++;
    }

    if (Successor(s) <= upBranch) {
        TState* s2 = fFoundState;
        fFoundState = s;
        TContext* successor = CreateSuccessors(false, nullptr, c);
        SetSuccessor(s, successor ? Ref(successor) : 0);
        fFoundState = s2;
    }

    if (fOrderFall == 1 && c1 == fMaxContext) {
        SetSuccessor(fFoundState, Successor(s));
        fText--;
    }
    if (Successor(s) == 0) return nullptr;
    return Ctx(Successor(s));
}

void TModel::UpdateModel() {
    uint32_t fSuccessor = Successor(fFoundState);
    const unsigned fFreq = fFoundState->Freq;
    const uint8_t fSymbol = fFoundState->Symbol;
    TState* s = nullptr;

    if (fFreq < kMaxFreq / 4 && fMinContext->Suffix != 0) {
        TContext* c = Suffix(fMinContext);
        if (c->NumStats == 0) {
            s = OneState(c);
            if (s->Freq < 32) s->Freq++;
        } else {
            s = Stats(c);
            if (s->Symbol != fSymbol) {
                do {
                    s++;
                } while (s->Symbol != fSymbol);
                if (s[0].Freq >= s[-1].Freq) {
                    SwapStates(&s[0], &s[-1]);
                    s--;
                }
            }
            if (s->Freq < kMaxFreq - 9) {
                s->Freq += 2;
                c->SummFreq += 2;
            }
        }
    }

    TContext* c = fMaxContext;
    if (fOrderFall == 0 && fSuccessor != 0) {
        TContext* cs = CreateSuccessors(true, s, fMinContext);
        if (!cs) {
            SetSuccessor(fFoundState, 0);
            RestoreModel(c);
        } else {
            SetSuccessor(fFoundState, Ref(cs));
            fMaxContext = cs;
        }
        return;
    }

    *fText++ = fSymbol;
    uint32_t successor = Ref(fText);
    if (fText >= fUnitsStart) {
        RestoreModel(c);
        return;
    }

    if (fSuccessor == 0) {
        TContext* cs = ReduceOrder(s, fMinContext);
        if (!cs) {
            RestoreModel(c);
            return;
        }
        fSuccessor = Ref(cs);
    } else if (fBase + fSuccessor < fUnitsStart) {
        TContext* cs = CreateSuccessors(false, s, fMinContext);
        if (!cs) {
            RestoreModel(c);
            return;
        }
        fSuccessor = Ref(cs);
    }

    if (--fOrderFall == 0) {
        successor = fSuccessor;
        fText -= (fMaxContext != fMinContext);
    }

    const unsigned ns = fMinContext->NumStats;
    const unsigned s0 = fMinContext->SummFreq - ns - fFreq;
    const uint8_t flag = uint8_t(0x08 * (fSymbol >= 0x40));

    for (; c != fMinContext; c = Suffix(c)) {
        const unsigned ns1 = c->NumStats;
        if (ns1 != 0) {
            if ((ns1 & 1) != 0) {
                // the states fill their units: grow by one unit
                const unsigned oldNU = (ns1 + 1) >> 1;
                const unsigned i = U2I(oldNU);
                if (i != U2I(oldNU + 1)) {
                    void* ptr = AllocUnits(i + 1);
                    if (!ptr) {
                        RestoreModel(c);
                        return;
                    }
                    void* oldPtr = Stats(c);
                    std::memcpy(ptr, oldPtr, U2B(oldNU));
                    InsertNode(oldPtr, i);
                    c->Stats = Ref(ptr);
                }
            }
            c->SummFreq = uint16_t(c->SummFreq + (3 * ns1 + 1 < ns));
        } else {
            TState* s2 = static_cast<TState*>(AllocUnits(0));
            if (!s2) {
                RestoreModel(c);
                return;
            }
            *s2 = *OneState(c);
            c->Stats = Ref(s2);
            if (s2->Freq < kMaxFreq / 4 - 1)
                s2->Freq <<= 1;
            else
                s2->Freq = kMaxFreq - 4;
            c->SummFreq = uint16_t(s2->Freq + fInitEsc + (ns > 2));
        }

        uint32_t cf = 2 * fFreq * (c->SummFreq + 6u);
        const uint32_t sf = s0 + c->SummFreq;
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            c->SummFreq = uint16_t(c->SummFreq + 4);
        } else {
            cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
            c->SummFreq = uint16_t(c->SummFreq + cf);
        }
        TState* s2 = Stats(c) + ns1 + 1;
        SetSuccessor(s2, successor);
        s2->Symbol = fSymbol;
        s2->Freq = uint8_t(cf);
        c->Flags |= flag;
        c->NumStats = uint8_t(ns1 + 1);
    }
    fMaxContext = fMinContext = Ctx(fSuccessor);
}

void TModel::Rescale() {
    TState* stats = Stats(fMinContext);
    TState* s = fFoundState;
    // the found state moves to the front
    if (s != stats) {
        TState tmp = *s;
        do
            s[0] = s[-1];
        while (--s != stats);
        *s = tmp;
    }
    unsigned escFreq = fMinContext->SummFreq - s->Freq;
    s->Freq += 4;
    const unsigned adder = (fOrderFall != 0);
    s->Freq = uint8_t((s->Freq + adder) >> 1);
    unsigned sumFreq = s->Freq;

    unsigned i = fMinContext->NumStats;
    do {
        escFreq -= (++s)->Freq;
        s->Freq = uint8_t((s->Freq + adder) >> 1);
        sumFreq += s->Freq;
        if (s[0].Freq > s[-1].Freq) {
            TState* s1 = s;
            TState tmp = *s1;
            do
                s1[0] = s1[-1];
            while (--s1 != stats && tmp.Freq > s1[-1].Freq);
            *s1 = tmp;
        }
    } while (--i);

    if (s->Freq == 0) {
        const unsigned numStats = fMinContext->NumStats;
        do {
            i++;
        } while ((--s)->Freq == 0);
        escFreq += i;
        fMinContext->NumStats = uint8_t(fMinContext->NumStats - i);
        if (fMinContext->NumStats == 0) {
            TState tmp = *stats;
            tmp.Freq = uint8_t((2 * tmp.Freq + escFreq - 1) / escFreq);
            if (tmp.Freq > kMaxFreq / 3) tmp.Freq = kMaxFreq / 3;
            InsertNode(stats, U2I((numStats + 2) >> 1));
            fMinContext->Flags = uint8_t((fMinContext->Flags & 0x10) + 0x08 * (tmp.Symbol >= 0x40));
            *(fFoundState = OneState(fMinContext)) = tmp;
            return;
        }
        const unsigned n0 = (numStats + 2) >> 1;
        const unsigned n1 = (fMinContext->NumStats + 2) >> 1;
        if (n0 != n1) fMinContext->Stats = Ref(ShrinkUnits(stats, n0, n1));
        fMinContext->Flags &= ~0x08;
        s = Stats(fMinContext);
        fMinContext->Flags |= 0x08 * (s->Symbol >= 0x40);
        i = fMinContext->NumStats;
        do {
            fMinContext->Flags |= 0x08 * ((++s)->Symbol >= 0x40);
        } while (--i);
    }
    fMinContext->SummFreq = uint16_t(sumFreq + escFreq - (escFreq >> 1));
    fMinContext->Flags |= 0x04;
    fFoundState = Stats(fMinContext);
}

TSee* TModel::MakeEscFreq(unsigned numMasked, uint32_t* escFreq) {
    const unsigned numStats = fMinContext->NumStats;
    if (numStats == 0xFF) {
        *escFreq = 1;
        return &fDummySee;
    }
    TSee* see = fSee[fNS2Indx[numStats + 2] - 3] + (fMinContext->SummFreq > 11 * (numStats + 1)) +
                2 * (2 * numStats < Suffix(fMinContext)->NumStats + numMasked) + fMinContext->Flags;
    const unsigned r = see->Summ >> see->Shift;
    see->Summ = uint16_t(see->Summ - r);
    *escFreq = r + (r == 0);
    return see;
}

void TModel::NextContext() {
    TContext* c = Ctx(Successor(fFoundState));
    if (fOrderFall == 0 && reinterpret_cast<uint8_t*>(c) >= fUnitsStart) {
        fMinContext = fMaxContext = c;
    } else {
        UpdateModel();
        fMinContext = fMaxContext;
    }
}

// The first symbol of the context was coded.
void TModel::Update1_0() {
    fPrevSuccess = (2 * fFoundState->Freq >= fMinContext->SummFreq);
    fRunLength += fPrevSuccess;
    fMinContext->SummFreq += 4;
    if ((fFoundState->Freq += 4) > kMaxFreq) Rescale();
    NextContext();
}

// Another symbol of the context was coded.
void TModel::Update1() {
    TState* s = fFoundState;
    s->Freq += 4;
    fMinContext->SummFreq += 4;
    if (s[0].Freq > s[-1].Freq) {
        SwapStates(&s[0], &s[-1]);
        fFoundState = --s;
        if (s->Freq > kMaxFreq) Rescale();
    }
    NextContext();
}

// A symbol was coded after one or more escapes.
void TModel::Update2() {
    fMinContext->SummFreq += 4;
    if ((fFoundState->Freq += 4) > kMaxFreq) Rescale();
    fRunLength = fInitRL;
    UpdateModel();
    fMinContext = fMaxContext;
}

// The symbol of a one-symbol context was coded.
void TModel::UpdateBin() {
    fFoundState->Freq = uint8_t(fFoundState->Freq + (fFoundState->Freq < 196));
    fPrevSuccess = 1;
    fRunLength++;
    NextContext();
}

// ---------------------------------------------------------------------------------------------
// Buffered callbacks.

class TInput {
public:
    explicit TInput(const PpmdRead& read) : fRead(read) {}
    uint8_t ReadByte() {
        if (fPos == fEnd && !Fill()) return 0;
        return fBuf[fPos++];
    }
    bool Failed() const { return fFailed; }
    // The decoder wanted bytes past the end of the input.
    bool Overrun() const { return fOverrun; }

private:
    bool Fill() {
        if (!fAtEnd) {
            const int n = fRead(fBuf, sizeof(fBuf));
            if (n > 0 && n <= int(sizeof(fBuf))) {
                fPos = 0;
                fEnd = unsigned(n);
                return true;
            }
            fAtEnd = true;
            fFailed = n != 0;
        }
        fOverrun = true;
        return false;
    }

    const PpmdRead& fRead;
    uint8_t fBuf[1 << 16];
    unsigned fPos = 0;
    unsigned fEnd = 0;
    bool fAtEnd = false;
    bool fFailed = false;
    bool fOverrun = false;
};

class TOutput {
public:
    explicit TOutput(const PpmdWrite& write) : fWrite(write) {}
    void WriteByte(uint8_t b) {
        fBuf[fPos++] = b;
        if (fPos == sizeof(fBuf)) Flush();
    }
    // Answers false when the callback refused the data (now or before).
    bool Flush() {
        unsigned done = 0;
        while (!fFailed && done < fPos) {
            const int n = fWrite(fBuf + done, int(fPos - done));
            if (n <= 0 || unsigned(n) > fPos - done)
                fFailed = true;
            else
                done += unsigned(n);
        }
        fPos = 0;
        return !fFailed;
    }
    bool Failed() const { return fFailed; }

private:
    const PpmdWrite& fWrite;
    uint8_t fBuf[1 << 16];
    unsigned fPos = 0;
    bool fFailed = false;
};

// ---------------------------------------------------------------------------------------------
// Range coder: the carry-less coder of the published variant (32-bit low and range; a byte
// leaves when the top byte of low is settled, or range is forced up when it gets too small).

class TRangeEncoder {
public:
    explicit TRangeEncoder(TOutput& out) : fOut(out) {}
    void Encode(uint32_t start, uint32_t size, uint32_t total) {
        fLow += start * (fRange /= total);
        fRange *= size;
        Normalize();
    }
    void EncodeBit0(uint32_t size0) {
        fRange = (fRange >> 14) * size0;
        Normalize();
    }
    void EncodeBit1(uint32_t size0) {
        const uint32_t bound = (fRange >> 14) * size0;
        fLow += bound;
        fRange = (fRange >> 14) * (kBinScale - size0);
        Normalize();
    }
    void Flush() {
        for (unsigned i = 0; i < 4; i++, fLow <<= 8)
            fOut.WriteByte(uint8_t(fLow >> 24));
    }

private:
    void Normalize() {
        while ((fLow ^ (fLow + fRange)) < kTop ||
               (fRange < kBot && ((fRange = (0 - fLow) & (kBot - 1)), true))) {
            fOut.WriteByte(uint8_t(fLow >> 24));
            fRange <<= 8;
            fLow <<= 8;
        }
    }

    TOutput& fOut;
    uint32_t fLow = 0;
    uint32_t fRange = 0xFFFFFFFF;
};

class TRangeDecoder {
public:
    explicit TRangeDecoder(TInput& in) : fIn(in) {}
    bool Init() {
        for (unsigned i = 0; i < 4; i++)
            fCode = (fCode << 8) | fIn.ReadByte();
        return fCode < 0xFFFFFFFF;
    }
    // Scales range to total; false when total is too large for what is left of range.
    bool SetTotal(uint32_t total) {
        fRange /= total;
        return fRange != 0;
    }
    uint32_t Count() const { return fCode / fRange; }
    void Decode(uint32_t start, uint32_t size) {
        start *= fRange;
        fLow += start;
        fCode -= start;
        fRange *= size;
        Normalize();
    }

private:
    void Normalize() {
        while ((fLow ^ (fLow + fRange)) < kTop ||
               (fRange < kBot && ((fRange = (0 - fLow) & (kBot - 1)), true))) {
            fCode = (fCode << 8) | fIn.ReadByte();
            fRange <<= 8;
            fLow <<= 8;
        }
    }

    TInput& fIn;
    uint32_t fLow = 0;
    uint32_t fCode = 0;
    uint32_t fRange = 0xFFFFFFFF;
};

// After an escape from a context of many symbols, every symbol but the context's own stays
// possible: Last is the context's last state, NumStats + 1 states in all.
void MaskContextSymbols(uint8_t (&charMask)[256], const TState* Last, unsigned NumStats) {
    std::memset(charMask, 0xFF, sizeof(charMask));
    charMask[Last->Symbol] = 0;
    do {
        charMask[(--Last)->Symbol] = 0;
    } while (--NumStats);
}

// ---------------------------------------------------------------------------------------------
// Symbol coding. symbol -1 codes the end mark (an escape out of the order-0 context).

void EncodeSymbol(TModel& p, TRangeEncoder& rc, int symbol) {
    uint8_t charMask[256]; // 0xFF for a symbol still possible, 0 once excluded
    if (p.fMinContext->NumStats != 0) {
        TState* s = p.Stats(p.fMinContext);
        const uint32_t total = p.fMinContext->SummFreq;
        if (s->Symbol == symbol) {
            rc.Encode(0, s->Freq, total);
            p.fFoundState = s;
            p.Update1_0();
            return;
        }
        p.fPrevSuccess = 0;
        uint32_t sum = s->Freq;
        unsigned i = p.fMinContext->NumStats;
        do {
            if ((++s)->Symbol == symbol) {
                rc.Encode(sum, s->Freq, total);
                p.fFoundState = s;
                p.Update1();
                return;
            }
            sum += s->Freq;
        } while (--i);
        MaskContextSymbols(charMask, s, p.fMinContext->NumStats);
        rc.Encode(sum, total - sum, total);
    } else {
        uint16_t* prob = p.BinSumm();
        TState* s = OneState(p.fMinContext);
        if (s->Symbol == symbol) {
            rc.EncodeBit0(*prob);
            *prob = uint16_t(*prob + (1 << kIntBits) - GetMean(*prob));
            p.fFoundState = s;
            p.UpdateBin();
            return;
        }
        rc.EncodeBit1(*prob);
        *prob = uint16_t(*prob - GetMean(*prob));
        p.fInitEsc = kExpEscape[*prob >> 10];
        std::memset(charMask, 0xFF, sizeof(charMask));
        charMask[s->Symbol] = 0;
        p.fPrevSuccess = 0;
    }
    for (;;) {
        const unsigned numMasked = p.fMinContext->NumStats;
        do {
            p.fOrderFall++;
            if (p.fMinContext->Suffix == 0) return; // the end mark
            p.fMinContext = p.Suffix(p.fMinContext);
        } while (p.fMinContext->NumStats == numMasked);

        uint32_t escFreq;
        TSee* see = p.MakeEscFreq(numMasked, &escFreq);
        TState* s = p.Stats(p.fMinContext);
        uint32_t sum = 0;
        unsigned i = p.fMinContext->NumStats + 1;
        do {
            const unsigned cur = s->Symbol;
            if (int(cur) == symbol) {
                const uint32_t low = sum;
                TState* s1 = s;
                do {
                    sum += s->Freq & charMask[s->Symbol];
                    s++;
                } while (--i);
                rc.Encode(low, s1->Freq, sum + escFreq);
                SeeUpdate(see);
                p.fFoundState = s1;
                p.Update2();
                return;
            }
            sum += s->Freq & charMask[cur];
            charMask[cur] = 0;
            s++;
        } while (--i);

        rc.Encode(sum, escFreq, sum + escFreq);
        see->Summ = uint16_t(see->Summ + sum + escFreq);
    }
}

constexpr int kEndMark = -1;
constexpr int kBadData = -2;

int DecodeSymbol(TModel& p, TRangeDecoder& rc) {
    uint8_t charMask[256]; // 0xFF for a symbol still possible, 0 once excluded
    if (p.fMinContext->NumStats != 0) {
        TState* s = p.Stats(p.fMinContext);
        const uint32_t total = p.fMinContext->SummFreq;
        if (!rc.SetTotal(total)) return kBadData;
        const uint32_t count = rc.Count();
        uint32_t hiCnt = s->Freq;
        if (count < hiCnt) {
            rc.Decode(0, s->Freq);
            p.fFoundState = s;
            const uint8_t symbol = s->Symbol;
            p.Update1_0();
            return symbol;
        }
        p.fPrevSuccess = 0;
        unsigned i = p.fMinContext->NumStats;
        do {
            if ((hiCnt += (++s)->Freq) > count) {
                rc.Decode(hiCnt - s->Freq, s->Freq);
                p.fFoundState = s;
                const uint8_t symbol = s->Symbol;
                p.Update1();
                return symbol;
            }
        } while (--i);
        if (count >= total) return kBadData;
        rc.Decode(hiCnt, total - hiCnt);
        MaskContextSymbols(charMask, s, p.fMinContext->NumStats);
    } else {
        uint16_t* prob = p.BinSumm();
        rc.SetTotal(kBinScale);
        if (rc.Count() < *prob) {
            rc.Decode(0, *prob);
            *prob = uint16_t(*prob + (1 << kIntBits) - GetMean(*prob));
            TState* s = OneState(p.fMinContext);
            p.fFoundState = s;
            const uint8_t symbol = s->Symbol;
            p.UpdateBin();
            return symbol;
        }
        rc.Decode(*prob, kBinScale - *prob);
        *prob = uint16_t(*prob - GetMean(*prob));
        p.fInitEsc = kExpEscape[*prob >> 10];
        std::memset(charMask, 0xFF, sizeof(charMask));
        charMask[OneState(p.fMinContext)->Symbol] = 0;
        p.fPrevSuccess = 0;
    }
    for (;;) {
        TState* ps[256];
        const unsigned numMasked = p.fMinContext->NumStats;
        do {
            p.fOrderFall++;
            if (p.fMinContext->Suffix == 0) return kEndMark;
            p.fMinContext = p.Suffix(p.fMinContext);
        } while (p.fMinContext->NumStats == numMasked);

        // the symbols not yet excluded
        const unsigned num = p.fMinContext->NumStats - numMasked;
        TState* s = p.Stats(p.fMinContext);
        TState* const end = s + p.fMinContext->NumStats + 1;
        uint32_t hiCnt = 0;
        unsigned n = 0;
        for (; n != num; s++) {
            if (s == end) return kBadData;             // a suffix lacks its child's symbols: not reached
            const unsigned mask = charMask[s->Symbol]; // 0xFF or 0
            hiCnt += s->Freq & mask;
            ps[n] = s;
            n += mask & 1;
        }

        uint32_t freqSum;
        TSee* see = p.MakeEscFreq(numMasked, &freqSum);
        freqSum += hiCnt;
        if (!rc.SetTotal(freqSum)) return kBadData;
        const uint32_t count = rc.Count();

        if (count < hiCnt) {
            TState** pps = ps;
            for (hiCnt = 0; (hiCnt += (*pps)->Freq) <= count; pps++) {
            }
            s = *pps;
            rc.Decode(hiCnt - s->Freq, s->Freq);
            SeeUpdate(see);
            p.fFoundState = s;
            const uint8_t symbol = s->Symbol;
            p.Update2();
            return symbol;
        }
        if (count >= freqSum) return kBadData;
        rc.Decode(hiCnt, freqSum - hiCnt);
        see->Summ = uint16_t(see->Summ + freqSum);
        while (n != 0)
            charMask[ps[--n]->Symbol] = 0;
    }
}

} // namespace

int PpmdCompress(const PpmdRead& read, const PpmdWrite& write, int order, int memMB, int restore) {
    if (order < int(kMinOrder) || order > int(kMaxOrder) || memMB < 1 || memMB > int(kMaxMemMB) ||
        (restore != int(kRestoreRestart) && restore != int(kRestoreCutOff)))
        return kUnsupported;

    auto model = std::make_unique<TModel>();
    if (!model->Allocate(uint32_t(memMB) << 20)) return kMemError;
    model->Init(unsigned(order), unsigned(restore));

    auto out = std::make_unique<TOutput>(write);
    const unsigned word = unsigned(order - 1) | (unsigned(memMB - 1) << 4) | (unsigned(restore) << 12);
    out->WriteByte(uint8_t(word));
    out->WriteByte(uint8_t(word >> 8));

    TRangeEncoder rc(*out);
    auto buf = std::make_unique<uint8_t[]>(1 << 16);
    for (;;) {
        const int n = read(buf.get(), 1 << 16);
        if (n < 0 || n > (1 << 16)) return kDataError;
        if (n == 0) break;
        for (int i = 0; i < n; i++)
            EncodeSymbol(*model, rc, buf[i]);
        if (out->Failed()) return kDataError;
    }
    EncodeSymbol(*model, rc, -1);
    rc.Flush();
    return out->Flush() ? kOk : kDataError;
}

int PpmdDecompress(const PpmdRead& read, const PpmdWrite& write, int64_t unpackedSize) {
    auto in = std::make_unique<TInput>(read);
    const unsigned word = in->ReadByte() | (unsigned(in->ReadByte()) << 8);
    if (in->Failed() || in->Overrun()) return kDataError;
    const unsigned order = (word & 0x0F) + 1;
    const unsigned memMB = ((word >> 4) & 0xFF) + 1;
    const unsigned restore = word >> 12;
    if (order < kMinOrder || restore > kRestoreCutOff) return kUnsupported;
    if (unpackedSize == 0) return kOk; // nothing to decode, whatever follows the parameter word

    auto model = std::make_unique<TModel>();
    if (!model->Allocate(uint32_t(memMB) << 20)) return kMemError;
    model->Init(order, restore);

    auto out = std::make_unique<TOutput>(write);
    TRangeDecoder rc(*in);
    if (!rc.Init()) return kDataError;

    // Our coder and the peers' flush four bytes after the end mark, so a decoder never needs a
    // byte past the end of sound data: wanting one means the data were cut short.
    for (int64_t done = 0; unpackedSize < 0 || done < unpackedSize; done++) {
        const int symbol = DecodeSymbol(*model, rc);
        if (in->Failed() || in->Overrun()) return kDataError;
        if (symbol == kEndMark && unpackedSize < 0) break;
        if (symbol < 0) return kDataError;
        out->WriteByte(uint8_t(symbol));
        if (out->Failed()) return kDataError;
    }
    if (!out->Flush() || in->Failed() || in->Overrun()) return kDataError;
    return kOk;
}

} // namespace kvcodec
