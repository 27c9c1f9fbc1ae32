#pragma once
// Persistent objects and components: a component is created with an owner,
// which frees it together with everything else it owns.

#include <string>
#include <vector>

#include "platform/classlib/events.h"

class TPersistent : public TObject {};

enum TComponentStateFlag : unsigned { csLoading = 1, csDesigning = 2 };

class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(index); }

  const std::string& Name() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  int Tag() const { return tag_; }
  void SetTag(int tag) { tag_ = tag; }

  /// The loading and design flags (`csLoading`, `csDesigning`).
  unsigned ComponentState() const { return state_; }
  void SetComponentState(unsigned state) { state_ = state; }

  /// Called once the properties have been read from a stored form.
  virtual void Loaded() { state_ &= ~csLoading; }

 private:
  void Remove(TComponent* component);

  TComponent* owner_;
  std::vector<TComponent*> components_;
  std::string name_;
  int tag_ = 0;
  unsigned state_ = 0;
};
