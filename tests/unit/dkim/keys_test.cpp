#include "dkim/keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dkim/dkim_keys_fixture.hpp"
#include "support/str.hpp"

namespace ostrel {
namespace {

using test::ed_key;
using test::make_key;
using test::rsa_key;

std::vector<const dkim_key*> keys_of(const dkim_domain* d) {
    std::vector<const dkim_key*> out;
    for (const dkim_key_link* l = d->keys; l; l = l->next) out.push_back(dkim_key_of(l));
    return out;
}

// Checks parent links, order and balances below n; returns the height.
int check_subtree(const dkim_tree_node* n, const dkim_tree_node* parent,
                  int (*cmp)(const dkim_tree_node*, const dkim_tree_node*)) {
    if (!n) return 0;
    EXPECT_EQ(n->parent, parent);
    if (n->left) {
        EXPECT_LT(cmp(n->left, n), 0);
    }
    if (n->right) {
        EXPECT_GT(cmp(n->right, n), 0);
    }
    int l = check_subtree(n->left, n, cmp);
    int r = check_subtree(n->right, n, cmp);
    EXPECT_EQ(n->balance, r - l);
    EXPECT_LE(std::abs(r - l), 1);
    return 1 + std::max(l, r);
}

TEST(DkimKeys, SameDomainInAnyCaseIsOneRecordNewestKeyFirst) {
    dkim_domain* root = nullptr;
    dkim_domain* a = dkim_keys_add(&root, "example.org", "one", rsa_key().c_str());
    dkim_domain* b = dkim_keys_add(&root, "EXAMPLE.ORG", "two", ed_key().c_str());
    dkim_domain* c = dkim_keys_add(&root, "Example.Org", "two", rsa_key().c_str());
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_STREQ(a->domain, "example.org");
    auto keys = keys_of(a);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_STREQ(keys[0]->selector, "two");
    EXPECT_EQ(keys[0]->type, dkim_key_rsa);
    EXPECT_EQ(keys[1]->type, dkim_key_ed25519);
    EXPECT_STREQ(keys[2]->selector, "one");
    EXPECT_STREQ(keys[2]->pem, rsa_key().c_str());  // stored as it was read
    EXPECT_EQ(keys[1]->link.prev, &keys[0]->link);
    EXPECT_EQ(keys[0]->link.prev, nullptr);
    EXPECT_EQ(dkim_keys_find(root, "eXample.org"), a);
    EXPECT_EQ(dkim_keys_find(root, "example.net"), nullptr);
    EXPECT_EQ(dkim_keys_find(nullptr, "example.org"), nullptr);
    dkim_keys_free(&root);
    EXPECT_EQ(root, nullptr);
}

TEST(DkimKeys, RefusedKeysLeaveTheTableAsItWas) {
    const std::string refused[] = {
        make_key("EC"),
        make_key("RSA", 2048, true),
        "not a key at all\n",
        "",
        "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
    };
    dkim_domain* root = nullptr;
    for (const auto& pem : refused) {
        EXPECT_EQ(dkim_keys_add(&root, "example.org", "sel", pem.c_str()), nullptr) << pem;
        EXPECT_EQ(root, nullptr);
    }
    ASSERT_TRUE(dkim_keys_add(&root, "example.org", "sel", rsa_key().c_str()));
    for (const auto& pem : refused)
        EXPECT_FALSE(dkim_keys_add(&root, "example.org", "x", pem.c_str()));
    EXPECT_EQ(keys_of(root).size(), 1u);
    dkim_keys_free(&root);
}

TEST(DkimKeys, AscendingDomainsStayBalancedAndSorted) {
    // Key parsing is the slow part: the same text serves every domain.
    const std::string pem = ed_key();
    dkim_domain* root = nullptr;
    const int n = 500;
    for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%s%04d.example", i % 2 ? "D" : "d", i);
        ASSERT_TRUE(dkim_keys_add(&root, name, "s", pem.c_str()));
    }
    int height = check_subtree(&root->node, nullptr, dkim_domain_cmp);
    EXPECT_LE(height, 1.44 * std::log2(n + 2));
    int count = 0;
    const dkim_tree_node* prev = nullptr;
    for (dkim_tree_node* t = dkim_tree_first(&root->node); t; t = dkim_tree_next(t), ++count) {
        if (prev) {
            EXPECT_LT(dkim_domain_cmp(prev, t), 0);
        }
        prev = t;
    }
    EXPECT_EQ(count, n);
    count = 0;
    for (dkim_tree_node* t = dkim_tree_last(&root->node); t; t = dkim_tree_prev(t)) ++count;
    EXPECT_EQ(count, n);
    for (int i = 0; i < n; i += 37) {
        char name[32];
        std::snprintf(name, sizeof name, "D%04d.EXAMPLE", i);
        ASSERT_TRUE(dkim_keys_find(root, name));
    }
    dkim_keys_free(&root);
    EXPECT_EQ(root, nullptr);
}

// The tree routines on nodes of a record of the test's own.
struct item {
    dkim_tree_node node;
    int key = 0;
};
int item_cmp(const dkim_tree_node* a, const dkim_tree_node* b) {
    return reinterpret_cast<const item*>(a)->key - reinterpret_cast<const item*>(b)->key;
}
void item_insert(dkim_tree_node** root, item* it) {
    dkim_tree_node* parent = nullptr;
    dkim_tree_node** place = root;
    while (*place) {
        parent = *place;
        place = item_cmp(&it->node, parent) < 0 ? &parent->left : &parent->right;
    }
    *place = &it->node;
    it->node.parent = parent;
    dkim_tree_insert_rebalance(root, &it->node);
}
std::vector<int> in_order(dkim_tree_node* root) {
    std::vector<int> keys;
    for (dkim_tree_node* t = dkim_tree_first(root); t; t = dkim_tree_next(t))
        keys.push_back(reinterpret_cast<item*>(t)->key);
    return keys;
}
std::vector<int> post_order(dkim_tree_node* root) {
    std::vector<int> keys;
    for (dkim_tree_node* t = dkim_tree_first_postorder(root); t;
         t = dkim_tree_next_postorder(t, t->parent))
        keys.push_back(reinterpret_cast<item*>(t)->key);
    return keys;
}

TEST(DkimTree, RandomInsertsAndRemovalsKeepTheInvariants) {
    std::mt19937 rng(13);
    for (int round = 0; round < 20; ++round) {
        std::vector<item> items(200);
        std::vector<int> keys(items.size());
        for (size_t i = 0; i < items.size(); ++i) keys[i] = static_cast<int>(i) * 3;
        std::shuffle(keys.begin(), keys.end(), rng);
        dkim_tree_node* root = nullptr;
        for (size_t i = 0; i < items.size(); ++i) {
            items[i].key = keys[i];
            item_insert(&root, &items[i]);
        }
        check_subtree(root, nullptr, item_cmp);
        std::vector<int> present(keys);
        std::sort(present.begin(), present.end());
        EXPECT_EQ(in_order(root), present);
        // Post-order: every node after both its children, each exactly once.
        std::vector<int> post = post_order(root);
        EXPECT_EQ(post.size(), items.size());
        EXPECT_EQ(post.back(), reinterpret_cast<item*>(root)->key);
        std::vector<size_t> order(items.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t k = 0; k < order.size(); ++k) {
            item& it = items[order[k]];
            dkim_tree_remove(&root, &it.node);
            present.erase(std::find(present.begin(), present.end(), it.key));
            if (k % 7 == 0 || present.size() < 10) {
                int h = check_subtree(root, nullptr, item_cmp);
                EXPECT_LE(h, 1.44 * std::log2(present.size() + 2) + 1);
                ASSERT_EQ(in_order(root), present);
            }
        }
        EXPECT_EQ(root, nullptr);
    }
}

TEST(DkimTree, EmptyTreeWalks) {
    EXPECT_EQ(dkim_tree_first(nullptr), nullptr);
    EXPECT_EQ(dkim_tree_last(nullptr), nullptr);
    EXPECT_EQ(dkim_tree_first_postorder(nullptr), nullptr);
    dkim_domain* root = nullptr;
    dkim_keys_free(&root);
    EXPECT_EQ(root, nullptr);
}

}  // namespace
}  // namespace ostrel
