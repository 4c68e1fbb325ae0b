/*
 * Counts references in a separately allocated weakref_type, so a weak reference can still read the
 * counts after the object is gone. sp adds and drops strong counts, and the drop from one to zero
 * deletes the object, whose destructor then gives up the object's own weak count. wp holds a weak
 * count and reaches the object through promote, which yields an sp or null.
 */
#pragma once
// Shared ownership of platform objects: an intrusive strong count, and weak
// references that can be promoted while the object lives.

#include <atomic>
#include <cstddef>
#include <utility>

namespace android {

class RefBase {
public:
    // Outlives the object while weak references remain.
    struct weakref_type {
        // Starts at zero: a new object has no owner until the first sp takes it, and an sp made
        // and dropped inside a constructor would delete the object.
        std::atomic<int> strong{0};
        std::atomic<int> weak{1};  // the object's own
        RefBase* object;
        bool attemptIncStrong();
        void decWeak();
    };

    void incStrong(const void* = nullptr) const { m_refs->strong.fetch_add(1, std::memory_order_relaxed); }
    void decStrong(const void* = nullptr) const
    {
        // acq_rel makes the writes of other former owners visible to the thread that runs the
        // destructor.
        if (m_refs->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    int getStrongCount() const { return m_refs->strong.load(); }
    weakref_type* getWeakRefs() const { return m_refs; }

protected:
    RefBase() : m_refs(new weakref_type) { m_refs->object = this; }
    virtual ~RefBase() { m_refs->decWeak(); }

private:
    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;
    weakref_type* const m_refs;
};

inline bool RefBase::weakref_type::attemptIncStrong()
{
    // Raises the count only from a value above zero, so an object whose deletion has begun is not
    // revived. A failed exchange reloads count, and the loop tests it again.
    int count = strong.load();
    while (count > 0)
        if (strong.compare_exchange_weak(count, count + 1)) return true;
    return false;
}

inline void RefBase::weakref_type::decWeak()
{
    if (weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

template <typename T>
class wp;

template <typename T>
class sp {
public:
    sp() = default;
    sp(std::nullptr_t) {}
    sp(T* other) : m_ptr(other) { if (m_ptr) m_ptr->incStrong(this); }
    sp(const sp& other) : sp(other.m_ptr) {}
    sp(sp&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    template <typename U>
    sp(const sp<U>& other) : sp(static_cast<T*>(other.get())) {}
    ~sp() { if (m_ptr) m_ptr->decStrong(this); }

    // The temporary takes the new count before the old one is dropped, which keeps self-assignment
    // valid; the old object is released when the temporary dies.
    sp& operator=(const sp& other) { sp(other).swap(*this); return *this; }
    sp& operator=(sp&& other) noexcept { sp(std::move(other)).swap(*this); return *this; }
    sp& operator=(T* other) { sp(other).swap(*this); return *this; }
    sp& operator=(std::nullptr_t) { clear(); return *this; }

    void clear() { sp().swap(*this); }
    void swap(sp& other) noexcept { std::swap(m_ptr, other.m_ptr); }
    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    template <typename U>
    bool operator==(const sp<U>& other) const { return m_ptr == other.get(); }
    template <typename U>
    bool operator!=(const sp<U>& other) const { return m_ptr != other.get(); }
    bool operator==(std::nullptr_t) const { return m_ptr == nullptr; }
    bool operator!=(std::nullptr_t) const { return m_ptr != nullptr; }

    // Takes a count already added (weak promotion).
    static sp adopt(T* ptr) { sp s; s.m_ptr = ptr; return s; }

private:
    T* m_ptr = nullptr;
};

template <typename T>
class wp {
public:
    wp() = default;
    wp(std::nullptr_t) {}
    // other must still be alive, since the control block is read from it.
    wp(T* other) { set(other); }
    wp(const sp<T>& other) { set(other.get()); }
    template <typename U>
    wp(const sp<U>& other) { set(static_cast<T*>(other.get())); }
    wp(const wp& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) { if (m_refs) m_refs->weak.fetch_add(1); }
    ~wp() { if (m_refs) m_refs->decWeak(); }
    wp& operator=(const wp& other)
    {
        wp copy(other);
        std::swap(m_ptr, copy.m_ptr);
        std::swap(m_refs, copy.m_refs);
        return *this;
    }

    sp<T> promote() const
    {
        // Only the control block is touched until the count is won, because m_ptr may dangle
        // before that.
        if (!m_refs || !m_refs->attemptIncStrong()) return nullptr;
        return sp<T>::adopt(m_ptr);
    }
    // Compares the referenced object, alive or not.
    T* unsafe_get() const { return m_ptr; }
    void clear() { *this = wp(); }

private:
    void set(T* other)
    {
        m_ptr = other;
        m_refs = other ? other->getWeakRefs() : nullptr;
        if (m_refs) m_refs->weak.fetch_add(1);
    }
    T* m_ptr = nullptr;
    RefBase::weakref_type* m_refs = nullptr;
};

}  // namespace android
