-- Схема основной базы магазина: таблицы, ключи и индексы
-- Типы: DECIMAL — деньги/количество, DATETIME — текст «YYYY-MM-DD HH:MM:SS.mmm» в UTC (как MySQL), BOOLEAN — 0/1, JSON — текст.

-- CreateTable
CREATE TABLE "product_types" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "key" TEXT NOT NULL COLLATE MYSQL_CI,
    "name" TEXT NOT NULL COLLATE MYSQL_CI,
    "group_name" TEXT COLLATE MYSQL_CI,
    "oktru_code" TEXT COLLATE MYSQL_CI,
    "oktru_name" TEXT COLLATE MYSQL_CI,
    "oktru_branch" TEXT COLLATE MYSQL_CI,
    "keywords" JSON,
    "sort_order" INTEGER NOT NULL DEFAULT 0,
    "is_active" BOOLEAN NOT NULL DEFAULT true,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL,
    CONSTRAINT "product_types_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "nkt_oktru_tnved" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "oktru_code" TEXT NOT NULL COLLATE MYSQL_CI,
    "tnved" TEXT NOT NULL COLLATE MYSQL_CI,
    "source" TEXT NOT NULL DEFAULT 'catalog' COLLATE MYSQL_CI,
    "hits" INTEGER NOT NULL DEFAULT 1,
    "updated_at" DATETIME NOT NULL
);

-- CreateTable
CREATE TABLE "nkt_dict_items" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "dict" TEXT NOT NULL COLLATE MYSQL_CI,
    "code" TEXT NOT NULL COLLATE MYSQL_CI,
    "name" TEXT NOT NULL COLLATE MYSQL_CI,
    "name_kk" TEXT COLLATE MYSQL_CI,
    "parent_code" TEXT COLLATE MYSQL_CI,
    "level" INTEGER,
    "has_child" BOOLEAN NOT NULL DEFAULT false,
    "retired_at" DATETIME,
    "updated_at" DATETIME NOT NULL
);

-- CreateTable
CREATE TABLE "branches" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "name" TEXT NOT NULL COLLATE MYSQL_CI,
    "region" TEXT COLLATE MYSQL_CI,
    "city" TEXT COLLATE MYSQL_CI,
    "address" TEXT COLLATE MYSQL_CI,
    "lat" REAL,
    "lng" REAL,
    "geo_accuracy" INTEGER,
    "phone" TEXT COLLATE MYSQL_CI,
    "bin" TEXT COLLATE MYSQL_CI,
    "prefix" TEXT NOT NULL DEFAULT 'M1' COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL
);

-- CreateTable
CREATE TABLE "product_attributes" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "code" TEXT NOT NULL COLLATE MYSQL_CI,
    "label" TEXT NOT NULL COLLATE MYSQL_CI,
    "type" TEXT NOT NULL DEFAULT 'string' COLLATE MYSQL_CI,
    "options" JSON,
    "dictionary_key" TEXT COLLATE MYSQL_CI,
    "show_on_create" BOOLEAN NOT NULL DEFAULT true,
    "required" BOOLEAN NOT NULL DEFAULT false,
    "sort_order" INTEGER NOT NULL DEFAULT 0,
    "is_active" BOOLEAN NOT NULL DEFAULT true,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL,
    CONSTRAINT "product_attributes_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "distributors" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "name" TEXT NOT NULL COLLATE MYSQL_CI,
    "kind" TEXT NOT NULL DEFAULT 'distributor' COLLATE MYSQL_CI,
    "country" TEXT COLLATE MYSQL_CI,
    "bin" TEXT COLLATE MYSQL_CI,
    "phone" TEXT COLLATE MYSQL_CI,
    "contact" TEXT COLLATE MYSQL_CI,
    "api_key_hash" TEXT COLLATE MYSQL_CI,
    "api_key_prefix" TEXT COLLATE MYSQL_CI,
    "qr_token" TEXT COLLATE MYSQL_CI,
    "platform_id" TEXT COLLATE MYSQL_CI,
    "is_active" BOOLEAN NOT NULL DEFAULT true,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL,
    CONSTRAINT "distributors_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "distributor_api_keys" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "distributor_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "name" TEXT NOT NULL DEFAULT 'API ключ' COLLATE MYSQL_CI,
    "key_hash" TEXT NOT NULL COLLATE MYSQL_CI,
    "key_prefix" TEXT NOT NULL COLLATE MYSQL_CI,
    "scopes" JSON NOT NULL,
    "rate_daily" INTEGER NOT NULL DEFAULT 0,
    "rate_monthly" INTEGER NOT NULL DEFAULT 0,
    "rate_yearly" INTEGER NOT NULL DEFAULT 0,
    "expires_at" DATETIME,
    "is_active" BOOLEAN NOT NULL DEFAULT true,
    "last_used_at" DATETIME,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "distributor_api_keys_distributor_id_fkey" FOREIGN KEY ("distributor_id") REFERENCES "distributors" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "distributor_api_usage" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "key_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "bucket" TEXT NOT NULL COLLATE MYSQL_CI,
    "bucket_key" TEXT NOT NULL COLLATE MYSQL_CI,
    "count" INTEGER NOT NULL DEFAULT 0,
    CONSTRAINT "distributor_api_usage_key_id_fkey" FOREIGN KEY ("key_id") REFERENCES "distributor_api_keys" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "distributor_reps" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "distributor_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "name" TEXT NOT NULL COLLATE MYSQL_CI,
    "phone" TEXT NOT NULL COLLATE MYSQL_CI,
    "pin_hash" TEXT NOT NULL COLLATE MYSQL_CI,
    "is_active" BOOLEAN NOT NULL DEFAULT true,
    "last_login_at" DATETIME,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "distributor_reps_distributor_id_fkey" FOREIGN KEY ("distributor_id") REFERENCES "distributors" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "distributor_products" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "distributor_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "product_id" TEXT COLLATE MYSQL_CI,
    "external_code" TEXT COLLATE MYSQL_CI,
    "name" TEXT NOT NULL COLLATE MYSQL_CI,
    "barcode" TEXT COLLATE MYSQL_CI,
    "default_price_in" DECIMAL NOT NULL DEFAULT 0,
    "is_active" BOOLEAN NOT NULL DEFAULT true,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "distributor_products_distributor_id_fkey" FOREIGN KEY ("distributor_id") REFERENCES "distributors" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "distributor_products_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE SET NULL ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "supplies" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "distributor_id" TEXT COLLATE MYSQL_CI,
    "number" TEXT COLLATE MYSQL_CI,
    "source" TEXT NOT NULL DEFAULT 'manual' COLLATE MYSQL_CI,
    "mode" TEXT NOT NULL DEFAULT 'full' COLLATE MYSQL_CI,
    "markup_percent" DECIMAL,
    "status" TEXT NOT NULL DEFAULT 'pending' COLLATE MYSQL_CI,
    "rep_id" TEXT COLLATE MYSQL_CI,
    "rep_name" TEXT COLLATE MYSQL_CI,
    "comment" TEXT COLLATE MYSQL_CI,
    "total_qty" INTEGER NOT NULL DEFAULT 0,
    "total_cost" DECIMAL NOT NULL DEFAULT 0,
    "payment_method" TEXT COLLATE MYSQL_CI,
    "paid_amount" DECIMAL NOT NULL DEFAULT 0,
    "debt_due_date" DATETIME,
    "created_by_user_id" TEXT COLLATE MYSQL_CI,
    "reviewed_by_user_id" TEXT COLLATE MYSQL_CI,
    "reviewed_at" DATETIME,
    "reject_reason" TEXT COLLATE MYSQL_CI,
    "platform_invoice_id" TEXT COLLATE MYSQL_CI,
    "client_ref" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL,
    CONSTRAINT "supplies_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "supplies_distributor_id_fkey" FOREIGN KEY ("distributor_id") REFERENCES "distributors" ("id") ON DELETE SET NULL ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "supply_items" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "supply_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "product_id" TEXT COLLATE MYSQL_CI,
    "external_code" TEXT COLLATE MYSQL_CI,
    "name" TEXT NOT NULL COLLATE MYSQL_CI,
    "barcode" TEXT COLLATE MYSQL_CI,
    "qty" INTEGER NOT NULL DEFAULT 0,
    "price_in" DECIMAL NOT NULL DEFAULT 0,
    "price_out" DECIMAL,
    "markup_percent" DECIMAL,
    "expires_at" DATETIME,
    "gtin" TEXT COLLATE MYSQL_CI,
    "ntin" TEXT COLLATE MYSQL_CI,
    "nkt_category" JSON,
    "card_data" JSON,
    "photo_url" TEXT COLLATE MYSQL_CI,
    "created_product_id" TEXT COLLATE MYSQL_CI,
    CONSTRAINT "supply_items_supply_id_fkey" FOREIGN KEY ("supply_id") REFERENCES "supplies" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "supply_items_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE SET NULL ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "product_batches" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "product_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "supply_id" TEXT COLLATE MYSQL_CI,
    "arrival_id" TEXT COLLATE MYSQL_CI,
    "qty_received" INTEGER NOT NULL,
    "qty_remaining" INTEGER NOT NULL,
    "price_in" DECIMAL NOT NULL,
    "received_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "expires_at" DATETIME,
    CONSTRAINT "product_batches_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "product_batches_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "users" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "name" TEXT NOT NULL COLLATE MYSQL_CI,
    "login" TEXT NOT NULL COLLATE MYSQL_CI,
    "phone" TEXT COLLATE MYSQL_CI,
    "password_hash" TEXT NOT NULL COLLATE MYSQL_CI,
    "qr_code" TEXT COLLATE MYSQL_CI,
    "position" TEXT COLLATE MYSQL_CI,
    "photo_url" TEXT COLLATE MYSQL_CI,
    "role" TEXT NOT NULL DEFAULT 'cashier' COLLATE MYSQL_CI,
    "salary_type" TEXT NOT NULL DEFAULT 'fixed' COLLATE MYSQL_CI,
    "salary_fixed" DECIMAL NOT NULL DEFAULT 0,
    "salary_per_shift" DECIMAL NOT NULL DEFAULT 0,
    "salary_percent" DECIMAL NOT NULL DEFAULT 0,
    "varad_percent" DECIMAL NOT NULL DEFAULT 0,
    "varad_per_parcel" DECIMAL NOT NULL DEFAULT 0,
    "varad_per_assembly_day" DECIMAL NOT NULL DEFAULT 0,
    "varad_assembler" BOOLEAN NOT NULL DEFAULT false,
    "nda_accepted_at" DATETIME,
    "nda_version" TEXT COLLATE MYSQL_CI,
    "is_active" BOOLEAN NOT NULL DEFAULT true,
    "ui_prefs" JSON,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL,
    CONSTRAINT "users_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "user_permissions" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "permission_key" TEXT NOT NULL COLLATE MYSQL_CI,
    "is_allowed" BOOLEAN NOT NULL DEFAULT false,
    CONSTRAINT "user_permissions_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "roles" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "key" TEXT NOT NULL COLLATE MYSQL_CI,
    "name" TEXT NOT NULL COLLATE MYSQL_CI,
    "is_system" BOOLEAN NOT NULL DEFAULT false,
    "full_access" BOOLEAN NOT NULL DEFAULT false,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL,
    CONSTRAINT "roles_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "role_permissions" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "role_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "permission_key" TEXT NOT NULL COLLATE MYSQL_CI,
    "is_allowed" BOOLEAN NOT NULL DEFAULT false,
    CONSTRAINT "role_permissions_role_id_fkey" FOREIGN KEY ("role_id") REFERENCES "roles" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "cashboxes" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "name" TEXT NOT NULL COLLATE MYSQL_CI,
    "unique_number" TEXT COLLATE MYSQL_CI,
    "webkassa_url" TEXT COLLATE MYSQL_CI,
    "login" TEXT COLLATE MYSQL_CI,
    "password" TEXT COLLATE MYSQL_CI,
    "api_key" TEXT COLLATE MYSQL_CI,
    "ofd_provider" TEXT COLLATE MYSQL_CI,
    "org_name" TEXT COLLATE MYSQL_CI,
    "org_bin" TEXT COLLATE MYSQL_CI,
    "is_active" BOOLEAN NOT NULL DEFAULT true,
    "is_default" BOOLEAN NOT NULL DEFAULT false,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL,
    CONSTRAINT "cashboxes_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "mobile_sessions" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "device" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "last_seen_at" DATETIME NOT NULL,
    "revoked_at" DATETIME,
    "revoked_by" TEXT COLLATE MYSQL_CI,
    CONSTRAINT "mobile_sessions_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "refresh_tokens" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "token" TEXT NOT NULL COLLATE MYSQL_CI,
    "expires_at" DATETIME NOT NULL,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "refresh_tokens_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "password_reset_requests" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "is_handled" BOOLEAN NOT NULL DEFAULT false,
    "handled_at" DATETIME,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "password_reset_requests_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "categories" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT COLLATE MYSQL_CI,
    "parent_id" TEXT COLLATE MYSQL_CI,
    "name" TEXT NOT NULL COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "categories_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "categories_parent_id_fkey" FOREIGN KEY ("parent_id") REFERENCES "categories" ("id") ON DELETE SET NULL ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "products" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "category_id" TEXT COLLATE MYSQL_CI,
    "barcode" TEXT COLLATE MYSQL_CI,
    "gtin" TEXT COLLATE MYSQL_CI,
    "gtin_source" TEXT COLLATE MYSQL_CI,
    "ntin" TEXT COLLATE MYSQL_CI,
    "ntin_assigned_at" DATETIME,
    "xtin" TEXT COLLATE MYSQL_CI,
    "xtin_assigned_at" DATETIME,
    "xtin_expires_at" DATETIME,
    "nkt_request_id" TEXT COLLATE MYSQL_CI,
    "nkt_status" TEXT COLLATE MYSQL_CI,
    "nkt_comment" TEXT COLLATE MYSQL_CI,
    "nkt_fields" JSON,
    "product_type_key" TEXT COLLATE MYSQL_CI,
    "nkt_category_code" TEXT COLLATE MYSQL_CI,
    "nkt_category_name" TEXT COLLATE MYSQL_CI,
    "nkt_category_path" JSON,
    "code_conflict" TEXT COLLATE MYSQL_CI,
    "code_checked_at" DATETIME,
    "marking_required" BOOLEAN NOT NULL DEFAULT false,
    "needs_nkt_reg" BOOLEAN NOT NULL DEFAULT false,
    "name" TEXT NOT NULL COLLATE MYSQL_CI,
    "brand" TEXT COLLATE MYSQL_CI,
    "season" TEXT COLLATE MYSQL_CI,
    "catalog_key" TEXT COLLATE MYSQL_CI,
    "audience" TEXT COLLATE MYSQL_CI,
    "size" TEXT COLLATE MYSQL_CI,
    "color" TEXT COLLATE MYSQL_CI,
    "color_hex" TEXT COLLATE MYSQL_CI,
    "short_code" TEXT COLLATE MYSQL_CI,
    "shop_hidden" BOOLEAN NOT NULL DEFAULT false,
    "instagram_url" TEXT COLLATE MYSQL_CI,
    "varad_url" TEXT COLLATE MYSQL_CI,
    "price_in" DECIMAL NOT NULL DEFAULT 0,
    "price_out" DECIMAL NOT NULL DEFAULT 0,
    "price_wholesale" DECIMAL,
    "margin_percent" DECIMAL,
    "discount_percent" DECIMAL NOT NULL DEFAULT 0,
    "qty" INTEGER NOT NULL DEFAULT 0,
    "qty_min" INTEGER NOT NULL DEFAULT 0,
    "photo_url" TEXT COLLATE MYSQL_CI,
    "photo_path" TEXT COLLATE MYSQL_CI,
    "supplier_id" TEXT COLLATE MYSQL_CI,
    "attributes" JSON,
    "model_id" TEXT COLLATE MYSQL_CI,
    "is_kit" BOOLEAN NOT NULL DEFAULT false,
    "track_expiry" BOOLEAN NOT NULL DEFAULT false,
    "qty_unverified" BOOLEAN NOT NULL DEFAULT false,
    "is_weighted" BOOLEAN NOT NULL DEFAULT false,
    "kit_price_mode" TEXT NOT NULL DEFAULT 'sum' COLLATE MYSQL_CI,
    "is_active" BOOLEAN NOT NULL DEFAULT true,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL,
    CONSTRAINT "products_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "products_category_id_fkey" FOREIGN KEY ("category_id") REFERENCES "categories" ("id") ON DELETE SET NULL ON UPDATE CASCADE,
    CONSTRAINT "products_supplier_id_fkey" FOREIGN KEY ("supplier_id") REFERENCES "distributors" ("id") ON DELETE SET NULL ON UPDATE CASCADE,
    CONSTRAINT "products_model_id_fkey" FOREIGN KEY ("model_id") REFERENCES "product_models" ("id") ON DELETE SET NULL ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "product_kit_items" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "kit_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "product_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "qty" INTEGER NOT NULL,
    CONSTRAINT "product_kit_items_kit_id_fkey" FOREIGN KEY ("kit_id") REFERENCES "products" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "product_kit_items_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "product_models" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "name" TEXT NOT NULL COLLATE MYSQL_CI,
    "barcode" TEXT COLLATE MYSQL_CI,
    "category_id" TEXT COLLATE MYSQL_CI,
    "brand" TEXT COLLATE MYSQL_CI,
    "season" TEXT COLLATE MYSQL_CI,
    "catalog_key" TEXT COLLATE MYSQL_CI,
    "audience" TEXT COLLATE MYSQL_CI,
    "photo_url" TEXT COLLATE MYSQL_CI,
    "photo_path" TEXT COLLATE MYSQL_CI,
    "supplier_id" TEXT COLLATE MYSQL_CI,
    "product_type_key" TEXT COLLATE MYSQL_CI,
    "marking_required" BOOLEAN NOT NULL DEFAULT false,
    "gtin" TEXT COLLATE MYSQL_CI,
    "gtin_source" TEXT COLLATE MYSQL_CI,
    "ntin" TEXT COLLATE MYSQL_CI,
    "ntin_assigned_at" DATETIME,
    "xtin" TEXT COLLATE MYSQL_CI,
    "xtin_assigned_at" DATETIME,
    "xtin_expires_at" DATETIME,
    "nkt_request_id" TEXT COLLATE MYSQL_CI,
    "nkt_status" TEXT COLLATE MYSQL_CI,
    "nkt_comment" TEXT COLLATE MYSQL_CI,
    "nkt_fields" JSON,
    "nkt_category_code" TEXT COLLATE MYSQL_CI,
    "nkt_category_name" TEXT COLLATE MYSQL_CI,
    "nkt_category_path" JSON,
    "code_conflict" TEXT COLLATE MYSQL_CI,
    "code_checked_at" DATETIME,
    "axes" JSON,
    "short_code" TEXT COLLATE MYSQL_CI,
    "is_active" BOOLEAN NOT NULL DEFAULT true,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL,
    CONSTRAINT "product_models_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "product_models_category_id_fkey" FOREIGN KEY ("category_id") REFERENCES "categories" ("id") ON DELETE SET NULL ON UPDATE CASCADE,
    CONSTRAINT "product_models_supplier_id_fkey" FOREIGN KEY ("supplier_id") REFERENCES "distributors" ("id") ON DELETE SET NULL ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "varad_catalog_items" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "sku" TEXT NOT NULL COLLATE MYSQL_CI,
    "name" TEXT COLLATE MYSQL_CI,
    "brand" TEXT COLLATE MYSQL_CI,
    "price" DECIMAL,
    "stock_count" INTEGER,
    "active" BOOLEAN,
    "imported_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "varad_catalog_items_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "varad_sku_aliases" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "sku" TEXT NOT NULL COLLATE MYSQL_CI,
    "product_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "varad_sku_aliases_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "varad_product_links" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "product_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "model_id" TEXT COLLATE MYSQL_CI,
    "enabled" BOOLEAN NOT NULL DEFAULT false,
    "mode" TEXT NOT NULL DEFAULT 'offer' COLLATE MYSQL_CI,
    "attached_at" DATETIME,
    "description" TEXT COLLATE MYSQL_CI,
    "varad_sku" TEXT COLLATE MYSQL_CI,
    "varad_family" TEXT COLLATE MYSQL_CI,
    "varad_category" TEXT COLLATE MYSQL_CI,
    "varad_price" DECIMAL,
    "preorder_days" INTEGER,
    "preorder_limit" INTEGER,
    "attributes" JSON,
    "bot_enabled" BOOLEAN NOT NULL DEFAULT false,
    "bot_turbo" BOOLEAN NOT NULL DEFAULT false,
    "strategy" TEXT COLLATE MYSQL_CI,
    "min_price" DECIMAL,
    "max_price" DECIMAL,
    "min_roi" DECIMAL,
    "max_roi" DECIMAL,
    "step_price" INTEGER,
    "auto_raise" BOOLEAN,
    "bot_last_run_at" DATETIME,
    "bot_last_reason" TEXT COLLATE MYSQL_CI,
    "min_stock" INTEGER,
    "sync_state" TEXT NOT NULL DEFAULT 'pending' COLLATE MYSQL_CI,
    "varad_import_id" TEXT COLLATE MYSQL_CI,
    "last_error" TEXT COLLATE MYSQL_CI,
    "last_warning" TEXT COLLATE MYSQL_CI,
    "synced_at" DATETIME,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL,
    CONSTRAINT "varad_product_links_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "varad_product_links_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "varad_product_links_model_id_fkey" FOREIGN KEY ("model_id") REFERENCES "product_models" ("id") ON DELETE SET NULL ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "varad_cabinet_sessions" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "kind" TEXT NOT NULL COLLATE MYSQL_CI,
    "status" TEXT NOT NULL DEFAULT 'disconnected' COLLATE MYSQL_CI,
    "login_method" TEXT COLLATE MYSQL_CI,
    "email" TEXT COLLATE MYSQL_CI,
    "phone" TEXT COLLATE MYSQL_CI,
    "password_enc" TEXT COLLATE MYSQL_CI,
    "session_enc" TEXT COLLATE MYSQL_CI,
    "merchant_uid" TEXT COLLATE MYSQL_CI,
    "last_login_at" DATETIME,
    "last_error" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL,
    CONSTRAINT "varad_cabinet_sessions_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "channel_orders" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "channel" TEXT NOT NULL DEFAULT 'varad' COLLATE MYSQL_CI,
    "external_order_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "varad_id" TEXT COLLATE MYSQL_CI,
    "varad_state" TEXT COLLATE MYSQL_CI,
    "varad_status" TEXT COLLATE MYSQL_CI,
    "local_status" TEXT NOT NULL DEFAULT 'received' COLLATE MYSQL_CI,
    "payload" JSON NOT NULL,
    "reservations" JSON,
    "total_price" DECIMAL,
    "decline_reason" TEXT COLLATE MYSQL_CI,
    "reserved_at" DATETIME,
    "accepted_at" DATETIME,
    "waybill_printed_at" DATETIME,
    "group_assembly" BOOLEAN NOT NULL DEFAULT false,
    "assembler_id" TEXT COLLATE MYSQL_CI,
    "assembly_claimed_at" DATETIME,
    "assembled_at" DATETIME,
    "waybill_reprints" INTEGER NOT NULL DEFAULT 0,
    "sale_id" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL,
    CONSTRAINT "channel_orders_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "nkt_code_history" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "product_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "code_type" TEXT NOT NULL COLLATE MYSQL_CI,
    "value" TEXT NOT NULL COLLATE MYSQL_CI,
    "status" TEXT COLLATE MYSQL_CI,
    "source" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "nkt_code_history_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "product_barcodes" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "product_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "barcode" TEXT NOT NULL COLLATE MYSQL_CI,
    "type" TEXT NOT NULL DEFAULT 'custom' COLLATE MYSQL_CI,
    "is_primary" BOOLEAN NOT NULL DEFAULT false,
    CONSTRAINT "product_barcodes_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "product_price_history" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "product_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "price_in" DECIMAL,
    "price_out" DECIMAL,
    "changed_by_user_id" TEXT COLLATE MYSQL_CI,
    "changed_at" DATETIME NOT NULL,
    "comment" TEXT COLLATE MYSQL_CI,
    CONSTRAINT "product_price_history_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "product_price_history_changed_by_user_id_fkey" FOREIGN KEY ("changed_by_user_id") REFERENCES "users" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "product_changes" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "product_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_id" TEXT COLLATE MYSQL_CI,
    "field" TEXT NOT NULL COLLATE MYSQL_CI,
    "old_value" TEXT COLLATE MYSQL_CI,
    "new_value" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "product_changes_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "product_changes_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE SET NULL ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "stock_moves" (
    "seq" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "uuid" TEXT NOT NULL COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "product_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "delta" INTEGER NOT NULL,
    "reason" TEXT NOT NULL COLLATE MYSQL_CI,
    "doc_id" TEXT COLLATE MYSQL_CI,
    "doc_no" TEXT COLLATE MYSQL_CI,
    "user_id" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "stock_moves_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "arrival_drafts" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "data" JSON NOT NULL,
    "updated_at" DATETIME NOT NULL,
    CONSTRAINT "arrival_drafts_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "stock_arrivals" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "supplier" TEXT COLLATE MYSQL_CI,
    "supplier_id" TEXT COLLATE MYSQL_CI,
    "invoice_no" TEXT COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "photo_url" TEXT COLLATE MYSQL_CI,
    "expenses" JSON,
    "kind" TEXT NOT NULL DEFAULT 'invoice' COLLATE MYSQL_CI,
    "payment_method" TEXT COLLATE MYSQL_CI,
    "total_cost" DECIMAL NOT NULL DEFAULT 0,
    "paid_amount" DECIMAL NOT NULL DEFAULT 0,
    "debt_due_date" DATETIME,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "stock_arrivals_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "stock_arrivals_supplier_id_fkey" FOREIGN KEY ("supplier_id") REFERENCES "distributors" ("id") ON DELETE SET NULL ON UPDATE CASCADE,
    CONSTRAINT "stock_arrivals_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "supplier_payments" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "supplier_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "arrival_id" TEXT COLLATE MYSQL_CI,
    "amount" DECIMAL NOT NULL,
    "method" TEXT NOT NULL COLLATE MYSQL_CI,
    "comment" TEXT COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "supplier_payments_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "supplier_payments_supplier_id_fkey" FOREIGN KEY ("supplier_id") REFERENCES "distributors" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "supplier_payments_arrival_id_fkey" FOREIGN KEY ("arrival_id") REFERENCES "stock_arrivals" ("id") ON DELETE SET NULL ON UPDATE CASCADE,
    CONSTRAINT "supplier_payments_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "stock_arrival_items" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "arrival_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "product_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "qty" INTEGER NOT NULL,
    "price_in" DECIMAL NOT NULL,
    "price_out" DECIMAL,
    "landed_cost" DECIMAL,
    "expires_at" DATETIME,
    CONSTRAINT "stock_arrival_items_arrival_id_fkey" FOREIGN KEY ("arrival_id") REFERENCES "stock_arrivals" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "stock_arrival_items_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "inventories" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "type" TEXT NOT NULL DEFAULT 'full' COLLATE MYSQL_CI,
    "name" TEXT COLLATE MYSQL_CI,
    "status" TEXT NOT NULL DEFAULT 'draft' COLLATE MYSQL_CI,
    "blind_count" BOOLEAN NOT NULL DEFAULT true,
    "uncounted_mode" TEXT NOT NULL DEFAULT 'keep' COLLATE MYSQL_CI,
    "cycle_id" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "confirmed_at" DATETIME,
    CONSTRAINT "inventories_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "inventories_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "inventories_cycle_id_fkey" FOREIGN KEY ("cycle_id") REFERENCES "inventory_cycles" ("id") ON DELETE SET NULL ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "inventory_cycles" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "name" TEXT COLLATE MYSQL_CI,
    "status" TEXT NOT NULL DEFAULT 'open' COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "closed_at" DATETIME,
    CONSTRAINT "inventory_cycles_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "inventory_cycles_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "inventory_devices" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "inventory_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "role" TEXT NOT NULL DEFAULT 'standalone' COLLATE MYSQL_CI,
    "device_name" TEXT COLLATE MYSQL_CI,
    "zone" TEXT COLLATE MYSQL_CI,
    "blind" BOOLEAN NOT NULL DEFAULT false,
    "mobile_session_id" TEXT COLLATE MYSQL_CI,
    "client_key" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "last_seen_at" DATETIME NOT NULL,
    "revoked_at" DATETIME,
    CONSTRAINT "inventory_devices_inventory_id_fkey" FOREIGN KEY ("inventory_id") REFERENCES "inventories" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "inventory_devices_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "inventory_adjustments" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "inventory_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "product_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "qty_before" INTEGER NOT NULL,
    "qty_after" INTEGER NOT NULL,
    "batch_ops" JSON,
    "reverted_at" DATETIME,
    "reverted_by" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "inventory_adjustments_inventory_id_fkey" FOREIGN KEY ("inventory_id") REFERENCES "inventories" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "inventory_adjustments_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "inventory_pass_lines" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "inventory_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "group_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "product_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "device_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "qty" INTEGER NOT NULL DEFAULT 0,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL,
    CONSTRAINT "inventory_pass_lines_inventory_id_fkey" FOREIGN KEY ("inventory_id") REFERENCES "inventories" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "inventory_pass_lines_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "inventory_pass_lines_device_id_fkey" FOREIGN KEY ("device_id") REFERENCES "inventory_devices" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "inventory_pass_lines_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "inventory_scans" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "inventory_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "item_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "product_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "device_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "delta" INTEGER NOT NULL,
    "mode" TEXT NOT NULL DEFAULT 'add' COLLATE MYSQL_CI,
    "qty_after" INTEGER NOT NULL,
    "scanned_at" DATETIME NOT NULL,
    CONSTRAINT "inventory_scans_inventory_id_fkey" FOREIGN KEY ("inventory_id") REFERENCES "inventories" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "inventory_scans_item_id_fkey" FOREIGN KEY ("item_id") REFERENCES "inventory_items" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "inventory_scans_device_id_fkey" FOREIGN KEY ("device_id") REFERENCES "inventory_devices" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "inventory_scans_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "inventory_items" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "inventory_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "product_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "qty_system" INTEGER NOT NULL,
    "qty_fact" INTEGER NOT NULL DEFAULT 0,
    "counted" BOOLEAN NOT NULL DEFAULT false,
    "scanned" BOOLEAN NOT NULL DEFAULT false,
    "count_started_at" DATETIME,
    "qty_sold" INTEGER NOT NULL DEFAULT 0,
    "qty_received" INTEGER NOT NULL DEFAULT 0,
    "diff" INTEGER NOT NULL DEFAULT 0,
    CONSTRAINT "inventory_items_inventory_id_fkey" FOREIGN KEY ("inventory_id") REFERENCES "inventories" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "inventory_items_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "shifts" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "cash_start" DECIMAL NOT NULL DEFAULT 0,
    "cash_start_coins" DECIMAL NOT NULL DEFAULT 0,
    "cash_end_system" DECIMAL,
    "cash_end_fact" DECIMAL,
    "cash_diff" DECIMAL,
    "status" TEXT NOT NULL DEFAULT 'open' COLLATE MYSQL_CI,
    "opened_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "closed_at" DATETIME,
    "webkassa_z_report_id" TEXT COLLATE MYSQL_CI,
    "webkassa_shift_number" INTEGER,
    CONSTRAINT "shifts_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "shifts_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "pos_sessions" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "shift_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "label" TEXT NOT NULL DEFAULT 'Касса 1' COLLATE MYSQL_CI,
    "status" TEXT NOT NULL DEFAULT 'free' COLLATE MYSQL_CI,
    "cashbox_id" TEXT COLLATE MYSQL_CI,
    "device_id" TEXT COLLATE MYSQL_CI,
    "device_name" TEXT COLLATE MYSQL_CI,
    "seller_id" TEXT COLLATE MYSQL_CI,
    "is_phone" BOOLEAN NOT NULL DEFAULT false,
    "opening_cash" DECIMAL NOT NULL DEFAULT 0,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "pos_sessions_shift_id_fkey" FOREIGN KEY ("shift_id") REFERENCES "shifts" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "pos_sessions_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "pos_sessions_seller_id_fkey" FOREIGN KEY ("seller_id") REFERENCES "users" ("id") ON DELETE SET NULL ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "cash_register_reports" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "shift_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "pos_session_id" TEXT COLLATE MYSQL_CI,
    "device_id" TEXT COLLATE MYSQL_CI,
    "device_name" TEXT COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_name" TEXT NOT NULL COLLATE MYSQL_CI,
    "opening_cash" DECIMAL NOT NULL DEFAULT 0,
    "cash_sales" DECIMAL NOT NULL DEFAULT 0,
    "cash_refunds" DECIMAL NOT NULL DEFAULT 0,
    "money_in" DECIMAL NOT NULL DEFAULT 0,
    "money_out" DECIMAL NOT NULL DEFAULT 0,
    "expected_cash" DECIMAL NOT NULL DEFAULT 0,
    "actual_cash" DECIMAL NOT NULL DEFAULT 0,
    "diff" DECIMAL NOT NULL DEFAULT 0,
    "note" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- CreateTable
CREATE TABLE "cash_handovers" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "shift_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "from_session_id" TEXT COLLATE MYSQL_CI,
    "from_user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "from_user_name" TEXT NOT NULL COLLATE MYSQL_CI,
    "from_device_name" TEXT COLLATE MYSQL_CI,
    "to_session_id" TEXT COLLATE MYSQL_CI,
    "to_device_name" TEXT COLLATE MYSQL_CI,
    "to_user_id" TEXT COLLATE MYSQL_CI,
    "to_user_name" TEXT COLLATE MYSQL_CI,
    "amount" DECIMAL NOT NULL,
    "status" TEXT NOT NULL DEFAULT 'pending' COLLATE MYSQL_CI,
    "note" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "resolved_at" DATETIME
);

-- CreateTable
CREATE TABLE "clients" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "phone" TEXT NOT NULL COLLATE MYSQL_CI,
    "name" TEXT COLLATE MYSQL_CI,
    "total_spent" DECIMAL NOT NULL DEFAULT 0,
    "discount_percent" DECIMAL NOT NULL DEFAULT 0,
    "is_wholesale" BOOLEAN NOT NULL DEFAULT false,
    "client_type" TEXT NOT NULL DEFAULT 'retail' COLLATE MYSQL_CI,
    "zenk_store_name" TEXT COLLATE MYSQL_CI,
    "zenk_link" TEXT COLLATE MYSQL_CI,
    "is_partner" BOOLEAN NOT NULL DEFAULT false,
    "bin" TEXT COLLATE MYSQL_CI,
    "address" TEXT COLLATE MYSQL_CI,
    "zenk_code" TEXT COLLATE MYSQL_CI,
    "zenk_link_id" TEXT COLLATE MYSQL_CI,
    "zenk_region" TEXT COLLATE MYSQL_CI,
    "group_id" TEXT COLLATE MYSQL_CI,
    "group_keep_until" DATETIME,
    "is_active" BOOLEAN NOT NULL DEFAULT true,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL,
    CONSTRAINT "clients_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "client_groups" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "name" TEXT NOT NULL COLLATE MYSQL_CI,
    "sort_order" INTEGER NOT NULL DEFAULT 0,
    "is_default" BOOLEAN NOT NULL DEFAULT false,
    "idle_days" INTEGER,
    "min_month" DECIMAL,
    "enter_month" DECIMAL,
    "wa_group_jid" TEXT COLLATE MYSQL_CI,
    "wa_group_name" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL,
    CONSTRAINT "client_groups_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "wholesale_marks" (
    "ref_id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "kind" TEXT NOT NULL COLLATE MYSQL_CI,
    "in_catalog" BOOLEAN,
    "vis" TEXT COLLATE MYSQL_CI,
    "group_ids" JSON,
    "updated_at" DATETIME NOT NULL
);

-- CreateTable
CREATE TABLE "wholesale_rules" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "who" TEXT NOT NULL COLLATE MYSQL_CI,
    "who_id" TEXT COLLATE MYSQL_CI,
    "what" TEXT NOT NULL COLLATE MYSQL_CI,
    "what_id" TEXT COLLATE MYSQL_CI,
    "show" BOOLEAN,
    "price" TEXT COLLATE MYSQL_CI,
    "stock" TEXT COLLATE MYSQL_CI,
    "level" TEXT COLLATE MYSQL_CI,
    "amount" DECIMAL,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- CreateTable
CREATE TABLE "loyalty_tiers" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "amount_from" DECIMAL NOT NULL,
    "discount_percent" DECIMAL NOT NULL,
    CONSTRAINT "loyalty_tiers_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "sale_assembly" (
    "sale_id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "status" TEXT NOT NULL DEFAULT 'assembling' COLLATE MYSQL_CI,
    "bags" JSON,
    "started_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "finished_at" DATETIME,
    "user_name" TEXT COLLATE MYSQL_CI,
    "accepted_at" DATETIME,
    "hold" BOOLEAN NOT NULL DEFAULT false
);

-- CreateTable
CREATE TABLE "receipt_sequences" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "date" TEXT NOT NULL COLLATE MYSQL_CI,
    "last_seq" INTEGER NOT NULL DEFAULT 0,
    CONSTRAINT "receipt_sequences_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "sales" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "shift_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "pos_session_id" TEXT COLLATE MYSQL_CI,
    "cashbox_id" TEXT COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "client_id" TEXT COLLATE MYSQL_CI,
    "seller_id" TEXT COLLATE MYSQL_CI,
    "offline_id" TEXT COLLATE MYSQL_CI,
    "is_offline" BOOLEAN NOT NULL DEFAULT false,
    "sold_at" DATETIME,
    "device_name" TEXT COLLATE MYSQL_CI,
    "receipt_no" TEXT NOT NULL COLLATE MYSQL_CI,
    "status" TEXT NOT NULL DEFAULT 'open' COLLATE MYSQL_CI,
    "total_gross" DECIMAL NOT NULL DEFAULT 0,
    "total_discount" DECIMAL NOT NULL DEFAULT 0,
    "total_net" DECIMAL NOT NULL DEFAULT 0,
    "cash_given" DECIMAL,
    "loyalty_discount" DECIMAL NOT NULL DEFAULT 0,
    "discount_percent" DECIMAL NOT NULL DEFAULT 0,
    "price_mode" TEXT NOT NULL DEFAULT 'retail' COLLATE MYSQL_CI,
    "has_price_change" BOOLEAN NOT NULL DEFAULT false,
    "has_discount_change" BOOLEAN NOT NULL DEFAULT false,
    "closed_without_terminal" BOOLEAN NOT NULL DEFAULT false,
    "is_fiscalized" BOOLEAN NOT NULL DEFAULT false,
    "fiscal_skipped" BOOLEAN NOT NULL DEFAULT false,
    "webkassa_check_no" TEXT COLLATE MYSQL_CI,
    "webkassa_datetime" TEXT COLLATE MYSQL_CI,
    "webkassa_reg_number" TEXT COLLATE MYSQL_CI,
    "webkassa_ticket_url" TEXT COLLATE MYSQL_CI,
    "webkassa_offline" BOOLEAN NOT NULL DEFAULT false,
    "ofd_ticket_id" TEXT COLLATE MYSQL_CI,
    "is_receipt_printed" BOOLEAN NOT NULL DEFAULT false,
    "is_copy_printed" BOOLEAN NOT NULL DEFAULT false,
    "compensation_return_id" TEXT COLLATE MYSQL_CI,
    "compensation_of" TEXT COLLATE MYSQL_CI,
    "split_group_id" TEXT COLLATE MYSQL_CI,
    "stock_deducted" BOOLEAN NOT NULL DEFAULT false,
    "layaway_at" DATETIME,
    "layaway_cancelled_at" DATETIME,
    "layaway_due_date" DATETIME,
    "debt_at" DATETIME,
    "debt_write_off_at" DATETIME,
    "debt_due_date" DATETIME,
    "comment" TEXT COLLATE MYSQL_CI,
    "edited_at" DATETIME,
    "edited_by_name" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "completed_at" DATETIME,
    "synced_at" DATETIME,
    CONSTRAINT "sales_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "sales_shift_id_fkey" FOREIGN KEY ("shift_id") REFERENCES "shifts" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "sales_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "sales_pos_session_id_fkey" FOREIGN KEY ("pos_session_id") REFERENCES "pos_sessions" ("id") ON DELETE SET NULL ON UPDATE CASCADE,
    CONSTRAINT "sales_client_id_fkey" FOREIGN KEY ("client_id") REFERENCES "clients" ("id") ON DELETE SET NULL ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "sale_items" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "sale_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "product_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "qty" INTEGER NOT NULL,
    "price_out_base" DECIMAL NOT NULL,
    "price_out_actual" DECIMAL NOT NULL,
    "price_changed" BOOLEAN NOT NULL DEFAULT false,
    "discount_base" DECIMAL NOT NULL DEFAULT 0,
    "discount_actual" DECIMAL NOT NULL DEFAULT 0,
    "discount_changed" BOOLEAN NOT NULL DEFAULT false,
    "total" DECIMAL NOT NULL,
    "cost_in" DECIMAL,
    "status" TEXT NOT NULL DEFAULT 'active' COLLATE MYSQL_CI,
    "mark" TEXT COLLATE MYSQL_CI,
    "weight_grams" INTEGER,
    "sold_out_of_stock" BOOLEAN NOT NULL DEFAULT false,
    "kit_group_id" TEXT COLLATE MYSQL_CI,
    "kit_product_id" TEXT COLLATE MYSQL_CI,
    "kit_name" TEXT COLLATE MYSQL_CI,
    "kit_unit_qty" INTEGER,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "sale_items_sale_id_fkey" FOREIGN KEY ("sale_id") REFERENCES "sales" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "sale_items_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "sale_payments" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "sale_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "payment_type" TEXT NOT NULL COLLATE MYSQL_CI,
    "method_code" TEXT COLLATE MYSQL_CI,
    "method_name" TEXT COLLATE MYSQL_CI,
    "commission_percent" DECIMAL NOT NULL DEFAULT 0,
    "commission_amount" DECIMAL NOT NULL DEFAULT 0,
    "amount" DECIMAL NOT NULL,
    "terminal_response" JSON,
    "is_fiscalized" BOOLEAN NOT NULL DEFAULT false,
    "source" TEXT NOT NULL DEFAULT 'store' COLLATE MYSQL_CI,
    "accepted_by_name" TEXT COLLATE MYSQL_CI,
    "is_prepayment" BOOLEAN NOT NULL DEFAULT false,
    "edited_at" DATETIME,
    "edited_from" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "sale_payments_sale_id_fkey" FOREIGN KEY ("sale_id") REFERENCES "sales" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "returns" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "sale_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "is_over_14_days" BOOLEAN NOT NULL DEFAULT false,
    "reason" TEXT NOT NULL DEFAULT 'other' COLLATE MYSQL_CI,
    "comment" TEXT COLLATE MYSQL_CI,
    "total_return" DECIMAL NOT NULL,
    "is_fiscalized" BOOLEAN NOT NULL DEFAULT false,
    "webkassa_check_no" TEXT COLLATE MYSQL_CI,
    "webkassa_ticket_url" TEXT COLLATE MYSQL_CI,
    "ofd_ticket_id" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "returns_sale_id_fkey" FOREIGN KEY ("sale_id") REFERENCES "sales" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "returns_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "returns_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "return_items" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "return_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "sale_item_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "product_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "qty" INTEGER NOT NULL,
    "price" DECIMAL NOT NULL,
    "total" DECIMAL NOT NULL,
    CONSTRAINT "return_items_return_id_fkey" FOREIGN KEY ("return_id") REFERENCES "returns" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "return_items_sale_item_id_fkey" FOREIGN KEY ("sale_item_id") REFERENCES "sale_items" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "return_items_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "return_payments" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "return_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "sale_payment_id" TEXT COLLATE MYSQL_CI,
    "payment_type" TEXT NOT NULL COLLATE MYSQL_CI,
    "amount" DECIMAL NOT NULL,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "return_payments_return_id_fkey" FOREIGN KEY ("return_id") REFERENCES "returns" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "return_payments_sale_payment_id_fkey" FOREIGN KEY ("sale_payment_id") REFERENCES "sale_payments" ("id") ON DELETE SET NULL ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "terminal_refunds" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "sale_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "sale_payment_id" TEXT COLLATE MYSQL_CI,
    "return_id" TEXT COLLATE MYSQL_CI,
    "payment_type" TEXT NOT NULL COLLATE MYSQL_CI,
    "amount" DECIMAL NOT NULL,
    "transaction_id" TEXT COLLATE MYSQL_CI,
    "terminal_id" TEXT COLLATE MYSQL_CI,
    "terminal_name" TEXT COLLATE MYSQL_CI,
    "response" JSON,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- CreateTable
CREATE TABLE "cash_book" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "shift_id" TEXT COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "type" TEXT NOT NULL COLLATE MYSQL_CI,
    "direction" TEXT NOT NULL COLLATE MYSQL_CI,
    "amount" DECIMAL NOT NULL,
    "comment" TEXT COLLATE MYSQL_CI,
    "recipient" TEXT COLLATE MYSQL_CI,
    "to_ofd" BOOLEAN,
    "reference_id" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "cash_book_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "cash_book_shift_id_fkey" FOREIGN KEY ("shift_id") REFERENCES "shifts" ("id") ON DELETE SET NULL ON UPDATE CASCADE,
    CONSTRAINT "cash_book_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "encashments" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "shift_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "cashier_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "receiver_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "amount_taken" DECIMAL NOT NULL,
    "amount_left" DECIMAL NOT NULL,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "encashments_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "encashments_shift_id_fkey" FOREIGN KEY ("shift_id") REFERENCES "shifts" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "encashments_cashier_id_fkey" FOREIGN KEY ("cashier_id") REFERENCES "users" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "encashments_receiver_id_fkey" FOREIGN KEY ("receiver_id") REFERENCES "users" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "expenses_config" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "name" TEXT NOT NULL COLLATE MYSQL_CI,
    "amount" DECIMAL NOT NULL,
    "period" TEXT NOT NULL DEFAULT 'monthly' COLLATE MYSQL_CI,
    "is_active" BOOLEAN NOT NULL DEFAULT true,
    CONSTRAINT "expenses_config_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "timesheets" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "date" DATETIME NOT NULL,
    "kind" TEXT NOT NULL DEFAULT 'work' COLLATE MYSQL_CI,
    "planned_start" TEXT COLLATE MYSQL_CI,
    "planned_end" TEXT COLLATE MYSQL_CI,
    "actual_start" DATETIME,
    "actual_end" DATETIME,
    "start_source" TEXT COLLATE MYSQL_CI,
    "end_source" TEXT COLLATE MYSQL_CI,
    "break_min" INTEGER NOT NULL DEFAULT 0,
    "late_min" INTEGER NOT NULL DEFAULT 0,
    "early_min" INTEGER NOT NULL DEFAULT 0,
    "worked_min" INTEGER NOT NULL DEFAULT 0,
    "note" TEXT COLLATE MYSQL_CI,
    "edited_by_user_id" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL,
    CONSTRAINT "timesheets_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "timesheets_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "payroll" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "period_start" DATETIME NOT NULL,
    "period_end" DATETIME NOT NULL,
    "salary_fixed" DECIMAL NOT NULL DEFAULT 0,
    "salary_percent_amount" DECIMAL NOT NULL DEFAULT 0,
    "deductions" DECIMAL NOT NULL DEFAULT 0,
    "total" DECIMAL NOT NULL,
    "is_paid" BOOLEAN NOT NULL DEFAULT false,
    "paid_at" DATETIME,
    "advance" DECIMAL NOT NULL DEFAULT 0,
    "details" JSON,
    "note" TEXT COLLATE MYSQL_CI,
    "paid_via" TEXT COLLATE MYSQL_CI,
    "created_by_user_id" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "payroll_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "payroll_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "post_shipments" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "seq" INTEGER NOT NULL,
    "name" TEXT NOT NULL COLLATE MYSQL_CI,
    "phone" TEXT NOT NULL COLLATE MYSQL_CI,
    "address" JSON NOT NULL,
    "sender" JSON NOT NULL,
    "sender_id" TEXT COLLATE MYSQL_CI,
    "client_id" TEXT COLLATE MYSQL_CI,
    "source_id" TEXT COLLATE MYSQL_CI,
    "status" TEXT NOT NULL DEFAULT 'printed' COLLATE MYSQL_CI,
    "track" TEXT COLLATE MYSQL_CI,
    "post_request_id" TEXT COLLATE MYSQL_CI,
    "track_sent_at" DATETIME,
    "comment" TEXT COLLATE MYSQL_CI,
    "created_by" TEXT COLLATE MYSQL_CI,
    "handed_at" DATETIME,
    "sent_at" DATETIME,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL
);

-- CreateTable
CREATE TABLE "post_shipment_sales" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "shipment_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "sale_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "created_by" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "post_shipment_sales_shipment_id_fkey" FOREIGN KEY ("shipment_id") REFERENCES "post_shipments" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "post_shipment_sales_sale_id_fkey" FOREIGN KEY ("sale_id") REFERENCES "sales" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "post_senders" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "name" TEXT NOT NULL COLLATE MYSQL_CI,
    "phone" TEXT NOT NULL DEFAULT '' COLLATE MYSQL_CI,
    "city" TEXT NOT NULL DEFAULT '' COLLATE MYSQL_CI,
    "address" TEXT NOT NULL DEFAULT '' COLLATE MYSQL_CI,
    "post_index" TEXT NOT NULL DEFAULT '' COLLATE MYSQL_CI,
    "iin" TEXT NOT NULL DEFAULT '' COLLATE MYSQL_CI,
    "is_default" BOOLEAN NOT NULL DEFAULT false,
    "is_active" BOOLEAN NOT NULL DEFAULT true,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL
);

-- CreateTable
CREATE TABLE "settings" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "key" TEXT NOT NULL COLLATE MYSQL_CI,
    "value" JSON NOT NULL,
    "updated_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "settings_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "daily_reports" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "report_date" TEXT NOT NULL COLLATE MYSQL_CI,
    "opening_balance" DECIMAL NOT NULL DEFAULT 0,
    "opening_coins" DECIMAL NOT NULL DEFAULT 0,
    "incassation" DECIMAL NOT NULL DEFAULT 0,
    "cash_counted" DECIMAL NOT NULL DEFAULT 0,
    "coins_counted" DECIMAL NOT NULL DEFAULT 0,
    "cash_sales" DECIMAL NOT NULL DEFAULT 0,
    "cash_refunds" DECIMAL NOT NULL DEFAULT 0,
    "total_sales" DECIMAL NOT NULL DEFAULT 0,
    "non_cash_sales" DECIMAL NOT NULL DEFAULT 0,
    "expected_cash" DECIMAL NOT NULL DEFAULT 0,
    "actual_cash" DECIMAL NOT NULL DEFAULT 0,
    "cash_diff" DECIMAL NOT NULL DEFAULT 0,
    "next_opening" DECIMAL NOT NULL DEFAULT 0,
    "mode" TEXT NOT NULL DEFAULT 'soft' COLLATE MYSQL_CI,
    "note" TEXT COLLATE MYSQL_CI,
    "data" JSON,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "daily_reports_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
    CONSTRAINT "daily_reports_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "sync_outbox" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "table_name" TEXT NOT NULL COLLATE MYSQL_CI,
    "record_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "operation" TEXT NOT NULL COLLATE MYSQL_CI,
    "payload" JSON NOT NULL,
    "synced_at" DATETIME,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "attempts" INTEGER NOT NULL DEFAULT 0,
    "last_error" TEXT COLLATE MYSQL_CI,
    "queue_type" TEXT NOT NULL DEFAULT 'cloud' COLLATE MYSQL_CI,
    "seq" BIGINT,
    CONSTRAINT "sync_outbox_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "idempotency_keys" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "route" TEXT NOT NULL COLLATE MYSQL_CI,
    "key" TEXT NOT NULL COLLATE MYSQL_CI,
    "request_hash" TEXT NOT NULL COLLATE MYSQL_CI,
    "status" INTEGER,
    "response" JSON,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- CreateTable
CREATE TABLE "audit_logs" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_id" TEXT COLLATE MYSQL_CI,
    "action" TEXT NOT NULL COLLATE MYSQL_CI,
    "entity_type" TEXT COLLATE MYSQL_CI,
    "entity_id" TEXT COLLATE MYSQL_CI,
    "details" JSON,
    "ip" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "audit_logs_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE SET NULL ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "remote_command_log" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "command_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "type" TEXT NOT NULL COLLATE MYSQL_CI,
    "status" TEXT NOT NULL COLLATE MYSQL_CI,
    "result_code" INTEGER,
    "result" JSON,
    "error" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- CreateTable
CREATE TABLE "error_logs" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT COLLATE MYSQL_CI,
    "fingerprint" TEXT NOT NULL COLLATE MYSQL_CI,
    "source" TEXT NOT NULL COLLATE MYSQL_CI,
    "code" TEXT COLLATE MYSQL_CI,
    "message" TEXT NOT NULL COLLATE MYSQL_CI,
    "stack" TEXT COLLATE MYSQL_CI,
    "route" TEXT COLLATE MYSQL_CI,
    "method" TEXT COLLATE MYSQL_CI,
    "status" INTEGER,
    "context" JSON,
    "app_version" TEXT COLLATE MYSQL_CI,
    "count" INTEGER NOT NULL DEFAULT 1,
    "first_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "last_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "sent_at" DATETIME
);

-- CreateTable
CREATE TABLE "suggestions" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "block_code" TEXT NOT NULL COLLATE MYSQL_CI,
    "block_title" TEXT COLLATE MYSQL_CI,
    "element" TEXT COLLATE MYSQL_CI,
    "text" TEXT NOT NULL COLLATE MYSQL_CI,
    "screenshot" TEXT COLLATE MYSQL_CI,
    "route" TEXT COLLATE MYSQL_CI,
    "app_version" TEXT COLLATE MYSQL_CI,
    "user_id" TEXT COLLATE MYSQL_CI,
    "user_name" TEXT COLLATE MYSQL_CI,
    "user_role" TEXT COLLATE MYSQL_CI,
    "status" TEXT NOT NULL DEFAULT 'new' COLLATE MYSQL_CI,
    "reply" TEXT COLLATE MYSQL_CI,
    "released_in" TEXT COLLATE MYSQL_CI,
    "votes" INTEGER NOT NULL DEFAULT 1,
    "cloud_id" TEXT COLLATE MYSQL_CI,
    "ticket" TEXT COLLATE MYSQL_CI,
    "sent_at" DATETIME,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL
);

-- CreateTable
CREATE TABLE "product_photos" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "product_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "url" TEXT NOT NULL COLLATE MYSQL_CI,
    "sort" INTEGER NOT NULL DEFAULT 0,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "product_photos_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "supplier_returns" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "supplier_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "number" TEXT COLLATE MYSQL_CI,
    "settle" TEXT NOT NULL COLLATE MYSQL_CI,
    "total" DECIMAL NOT NULL DEFAULT 0,
    "exchange_total" DECIMAL NOT NULL DEFAULT 0,
    "to_debt" DECIMAL NOT NULL DEFAULT 0,
    "paid" DECIMAL NOT NULL DEFAULT 0,
    "owed" DECIMAL NOT NULL DEFAULT 0,
    "reason" TEXT COLLATE MYSQL_CI,
    "comment" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "supplier_returns_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "supplier_returns_supplier_id_fkey" FOREIGN KEY ("supplier_id") REFERENCES "distributors" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "supplier_returns_user_id_fkey" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "supplier_return_items" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "return_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "product_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "qty" INTEGER NOT NULL,
    "price_in" DECIMAL NOT NULL,
    "exchange" BOOLEAN NOT NULL DEFAULT false,
    "arrival_id" TEXT COLLATE MYSQL_CI,
    "expires_at" DATETIME,
    CONSTRAINT "supplier_return_items_return_id_fkey" FOREIGN KEY ("return_id") REFERENCES "supplier_returns" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "supplier_return_items_product_id_fkey" FOREIGN KEY ("product_id") REFERENCES "products" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
);

-- CreateTable
CREATE TABLE "shift_crew" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "joined_at" DATETIME NOT NULL,
    "left_at" DATETIME,
    "joined_source" TEXT COLLATE MYSQL_CI,
    "left_source" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- CreateTable
CREATE TABLE "sale_crew" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "sale_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "user_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- CreateTable
CREATE TABLE "owner_tasks" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "kind" TEXT NOT NULL DEFAULT 'current' COLLATE MYSQL_CI,
    "text" TEXT NOT NULL COLLATE MYSQL_CI,
    "created_by" TEXT COLLATE MYSQL_CI,
    "done_at" DATETIME,
    "done_by" TEXT COLLATE MYSQL_CI,
    "printed_at" DATETIME,
    "seen_at" DATETIME,
    "archived_at" DATETIME,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL
);

-- CreateTable
CREATE TABLE "owner_task_marks" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "task_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "day" TEXT NOT NULL COLLATE MYSQL_CI,
    "shift_id" TEXT COLLATE MYSQL_CI,
    "user_name" TEXT COLLATE MYSQL_CI,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "owner_task_marks_task_id_fkey" FOREIGN KEY ("task_id") REFERENCES "owner_tasks" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- CreateIndex
CREATE UNIQUE INDEX "product_types_branch_id_key_key" ON "product_types"("branch_id", "key");

-- CreateIndex
CREATE INDEX "product_types_branch_id_is_active_idx" ON "product_types"("branch_id", "is_active");

-- CreateIndex
CREATE INDEX "nkt_oktru_tnved_branch_id_oktru_code_idx" ON "nkt_oktru_tnved"("branch_id", "oktru_code");

-- CreateIndex
CREATE UNIQUE INDEX "nkt_oktru_tnved_branch_id_oktru_code_tnved_key" ON "nkt_oktru_tnved"("branch_id", "oktru_code", "tnved");

-- CreateIndex
CREATE UNIQUE INDEX "nkt_dict_items_dict_code_key" ON "nkt_dict_items"("dict", "code");

-- CreateIndex
CREATE INDEX "nkt_dict_items_dict_retired_at_idx" ON "nkt_dict_items"("dict", "retired_at");

-- CreateIndex
CREATE INDEX "nkt_dict_items_dict_name_idx" ON "nkt_dict_items"("dict", "name");

-- CreateIndex
CREATE INDEX "product_attributes_branch_id_idx" ON "product_attributes"("branch_id");

-- CreateIndex
CREATE UNIQUE INDEX "product_attributes_branch_id_code_key" ON "product_attributes"("branch_id", "code");

-- CreateIndex
CREATE UNIQUE INDEX "distributors_qr_token_key" ON "distributors"("qr_token");

-- CreateIndex
CREATE INDEX "distributors_branch_id_idx" ON "distributors"("branch_id");

-- CreateIndex
CREATE INDEX "distributors_api_key_hash_idx" ON "distributors"("api_key_hash");

-- CreateIndex
CREATE INDEX "distributors_platform_id_idx" ON "distributors"("platform_id");

-- CreateIndex
CREATE INDEX "distributor_api_keys_distributor_id_idx" ON "distributor_api_keys"("distributor_id");

-- CreateIndex
CREATE INDEX "distributor_api_keys_key_hash_idx" ON "distributor_api_keys"("key_hash");

-- CreateIndex
CREATE INDEX "distributor_api_usage_key_id_idx" ON "distributor_api_usage"("key_id");

-- CreateIndex
CREATE UNIQUE INDEX "distributor_api_usage_key_id_bucket_bucket_key_key" ON "distributor_api_usage"("key_id", "bucket", "bucket_key");

-- CreateIndex
CREATE INDEX "distributor_reps_distributor_id_idx" ON "distributor_reps"("distributor_id");

-- CreateIndex
CREATE UNIQUE INDEX "distributor_reps_distributor_id_phone_key" ON "distributor_reps"("distributor_id", "phone");

-- CreateIndex
CREATE INDEX "distributor_products_distributor_id_idx" ON "distributor_products"("distributor_id");

-- CreateIndex
CREATE UNIQUE INDEX "distributor_products_distributor_id_external_code_key" ON "distributor_products"("distributor_id", "external_code");

-- CreateIndex
CREATE INDEX "supplies_branch_id_status_idx" ON "supplies"("branch_id", "status");

-- CreateIndex
CREATE INDEX "supplies_distributor_id_idx" ON "supplies"("distributor_id");

-- CreateIndex
CREATE INDEX "supplies_platform_invoice_id_idx" ON "supplies"("platform_invoice_id");

-- CreateIndex
CREATE UNIQUE INDEX "supplies_branch_id_client_ref_key" ON "supplies"("branch_id", "client_ref");

-- CreateIndex
CREATE INDEX "supply_items_supply_id_idx" ON "supply_items"("supply_id");

-- CreateIndex
CREATE INDEX "product_batches_product_id_idx" ON "product_batches"("product_id");

-- CreateIndex
CREATE INDEX "product_batches_branch_id_idx" ON "product_batches"("branch_id");

-- CreateIndex
CREATE INDEX "product_batches_arrival_id_idx" ON "product_batches"("arrival_id");

-- CreateIndex
CREATE INDEX "product_batches_branch_id_expires_at_idx" ON "product_batches"("branch_id", "expires_at");

-- CreateIndex
CREATE UNIQUE INDEX "users_login_key" ON "users"("login");

-- CreateIndex
CREATE UNIQUE INDEX "users_phone_key" ON "users"("phone");

-- CreateIndex
CREATE UNIQUE INDEX "users_qr_code_key" ON "users"("qr_code");

-- CreateIndex
CREATE INDEX "users_branch_id_idx" ON "users"("branch_id");

-- CreateIndex
CREATE INDEX "users_branch_id_is_active_idx" ON "users"("branch_id", "is_active");

-- CreateIndex
CREATE INDEX "user_permissions_user_id_idx" ON "user_permissions"("user_id");

-- CreateIndex
CREATE UNIQUE INDEX "user_permissions_user_id_permission_key_key" ON "user_permissions"("user_id", "permission_key");

-- CreateIndex
CREATE INDEX "roles_branch_id_idx" ON "roles"("branch_id");

-- CreateIndex
CREATE UNIQUE INDEX "roles_branch_id_key_key" ON "roles"("branch_id", "key");

-- CreateIndex
CREATE INDEX "role_permissions_role_id_idx" ON "role_permissions"("role_id");

-- CreateIndex
CREATE UNIQUE INDEX "role_permissions_role_id_permission_key_key" ON "role_permissions"("role_id", "permission_key");

-- CreateIndex
CREATE INDEX "cashboxes_branch_id_idx" ON "cashboxes"("branch_id");

-- CreateIndex
CREATE INDEX "mobile_sessions_branch_id_revoked_at_idx" ON "mobile_sessions"("branch_id", "revoked_at");

-- CreateIndex
CREATE INDEX "mobile_sessions_user_id_idx" ON "mobile_sessions"("user_id");

-- CreateIndex
CREATE UNIQUE INDEX "refresh_tokens_token_key" ON "refresh_tokens"("token");

-- CreateIndex
CREATE INDEX "refresh_tokens_user_id_idx" ON "refresh_tokens"("user_id");

-- CreateIndex
CREATE INDEX "password_reset_requests_branch_id_is_handled_idx" ON "password_reset_requests"("branch_id", "is_handled");

-- CreateIndex
CREATE INDEX "categories_branch_id_idx" ON "categories"("branch_id");

-- CreateIndex
CREATE INDEX "products_branch_id_idx" ON "products"("branch_id");

-- CreateIndex
CREATE INDEX "products_branch_id_is_active_idx" ON "products"("branch_id", "is_active");

-- CreateIndex
CREATE INDEX "products_barcode_idx" ON "products"("barcode");

-- CreateIndex
CREATE INDEX "products_gtin_idx" ON "products"("gtin");

-- CreateIndex
CREATE INDEX "products_ntin_idx" ON "products"("ntin");

-- CreateIndex
CREATE INDEX "products_category_id_idx" ON "products"("category_id");

-- CreateIndex
CREATE INDEX "products_supplier_id_idx" ON "products"("supplier_id");

-- CreateIndex
CREATE INDEX "products_branch_id_model_id_idx" ON "products"("branch_id", "model_id");

-- CreateIndex
CREATE UNIQUE INDEX "products_branch_id_short_code_key" ON "products"("branch_id", "short_code");

-- CreateIndex
CREATE INDEX "idx_products_product_type_key" ON "products"("branch_id", "product_type_key");

-- CreateIndex
CREATE INDEX "products_branch_id_xtin_idx" ON "products"("branch_id", "xtin");

-- CreateIndex
CREATE INDEX "products_branch_id_name_idx" ON "products"("branch_id", "name");

-- CreateIndex
CREATE INDEX "product_kit_items_kit_id_idx" ON "product_kit_items"("kit_id");

-- CreateIndex
CREATE INDEX "product_kit_items_product_id_idx" ON "product_kit_items"("product_id");

-- CreateIndex
CREATE UNIQUE INDEX "product_kit_items_kit_id_product_id_key" ON "product_kit_items"("kit_id", "product_id");

-- CreateIndex
CREATE INDEX "product_models_branch_id_idx" ON "product_models"("branch_id");

-- CreateIndex
CREATE INDEX "product_models_branch_id_is_active_idx" ON "product_models"("branch_id", "is_active");

-- CreateIndex
CREATE INDEX "product_models_category_id_idx" ON "product_models"("category_id");

-- CreateIndex
CREATE INDEX "product_models_supplier_id_idx" ON "product_models"("supplier_id");

-- CreateIndex
CREATE INDEX "product_models_barcode_idx" ON "product_models"("barcode");

-- CreateIndex
CREATE UNIQUE INDEX "product_models_branch_id_short_code_key" ON "product_models"("branch_id", "short_code");

-- CreateIndex
CREATE INDEX "varad_catalog_items_branch_id_idx" ON "varad_catalog_items"("branch_id");

-- CreateIndex
CREATE UNIQUE INDEX "varad_catalog_items_branch_id_sku_key" ON "varad_catalog_items"("branch_id", "sku");

-- CreateIndex
CREATE UNIQUE INDEX "varad_sku_aliases_branch_id_sku_key" ON "varad_sku_aliases"("branch_id", "sku");

-- CreateIndex
CREATE INDEX "varad_sku_aliases_product_id_idx" ON "varad_sku_aliases"("product_id");

-- CreateIndex
CREATE UNIQUE INDEX "varad_product_links_product_id_key" ON "varad_product_links"("product_id");

-- CreateIndex
CREATE INDEX "varad_product_links_branch_id_enabled_idx" ON "varad_product_links"("branch_id", "enabled");

-- CreateIndex
CREATE INDEX "varad_product_links_branch_id_sync_state_idx" ON "varad_product_links"("branch_id", "sync_state");

-- CreateIndex
CREATE INDEX "varad_product_links_branch_id_bot_enabled_idx" ON "varad_product_links"("branch_id", "bot_enabled");

-- CreateIndex
CREATE INDEX "varad_product_links_model_id_idx" ON "varad_product_links"("model_id");

-- CreateIndex
CREATE UNIQUE INDEX "varad_cabinet_sessions_branch_id_kind_key" ON "varad_cabinet_sessions"("branch_id", "kind");

-- CreateIndex
CREATE UNIQUE INDEX "channel_orders_branch_id_channel_external_order_id_key" ON "channel_orders"("branch_id", "channel", "external_order_id");

-- CreateIndex
CREATE INDEX "channel_orders_branch_id_local_status_updated_at_idx" ON "channel_orders"("branch_id", "local_status", "updated_at");

-- CreateIndex
CREATE INDEX "channel_orders_branch_group_idx" ON "channel_orders"("branch_id", "group_assembly");

-- CreateIndex
CREATE INDEX "channel_orders_assembler_assembled_idx" ON "channel_orders"("branch_id", "assembler_id", "assembled_at");

-- CreateIndex
CREATE INDEX "nkt_code_history_product_id_idx" ON "nkt_code_history"("product_id");

-- CreateIndex
CREATE INDEX "product_barcodes_barcode_idx" ON "product_barcodes"("barcode");

-- CreateIndex
CREATE UNIQUE INDEX "product_barcodes_product_id_barcode_key" ON "product_barcodes"("product_id", "barcode");

-- CreateIndex
CREATE INDEX "product_price_history_product_id_idx" ON "product_price_history"("product_id");

-- CreateIndex
CREATE INDEX "product_changes_product_id_created_at_idx" ON "product_changes"("product_id", "created_at");

-- CreateIndex
CREATE INDEX "product_changes_branch_id_created_at_idx" ON "product_changes"("branch_id", "created_at");

-- CreateIndex
CREATE UNIQUE INDEX "stock_moves_uuid_key" ON "stock_moves"("uuid");

-- CreateIndex
CREATE INDEX "stock_moves_product_id_seq_idx" ON "stock_moves"("product_id", "seq");

-- CreateIndex
CREATE INDEX "stock_moves_branch_id_created_at_idx" ON "stock_moves"("branch_id", "created_at");

-- CreateIndex
CREATE UNIQUE INDEX "arrival_drafts_branch_id_key" ON "arrival_drafts"("branch_id");

-- CreateIndex
CREATE INDEX "stock_arrivals_branch_id_created_at_idx" ON "stock_arrivals"("branch_id", "created_at");

-- CreateIndex
CREATE INDEX "stock_arrivals_supplier_id_idx" ON "stock_arrivals"("supplier_id");

-- CreateIndex
CREATE INDEX "supplier_payments_branch_id_created_at_idx" ON "supplier_payments"("branch_id", "created_at");

-- CreateIndex
CREATE INDEX "supplier_payments_supplier_id_idx" ON "supplier_payments"("supplier_id");

-- CreateIndex
CREATE INDEX "stock_arrival_items_arrival_id_idx" ON "stock_arrival_items"("arrival_id");

-- CreateIndex
CREATE INDEX "stock_arrival_items_product_id_idx" ON "stock_arrival_items"("product_id");

-- CreateIndex
CREATE INDEX "inventories_branch_id_idx" ON "inventories"("branch_id");

-- CreateIndex
CREATE INDEX "inventories_cycle_id_idx" ON "inventories"("cycle_id");

-- CreateIndex
CREATE INDEX "inventory_cycles_branch_id_status_idx" ON "inventory_cycles"("branch_id", "status");

-- CreateIndex
CREATE INDEX "inventory_devices_inventory_id_revoked_at_idx" ON "inventory_devices"("inventory_id", "revoked_at");

-- CreateIndex
CREATE INDEX "inventory_adjustments_inventory_id_reverted_at_idx" ON "inventory_adjustments"("inventory_id", "reverted_at");

-- CreateIndex
CREATE UNIQUE INDEX "inventory_pass_lines_inventory_id_group_id_product_id_key" ON "inventory_pass_lines"("inventory_id", "group_id", "product_id");

-- CreateIndex
CREATE INDEX "inventory_pass_lines_inventory_id_group_id_idx" ON "inventory_pass_lines"("inventory_id", "group_id");

-- CreateIndex
CREATE INDEX "inventory_scans_inventory_id_product_id_idx" ON "inventory_scans"("inventory_id", "product_id");

-- CreateIndex
CREATE INDEX "inventory_scans_device_id_idx" ON "inventory_scans"("device_id");

-- CreateIndex
CREATE INDEX "inventory_items_inventory_id_idx" ON "inventory_items"("inventory_id");

-- CreateIndex
CREATE INDEX "inventory_items_inventory_id_product_id_idx" ON "inventory_items"("inventory_id", "product_id");

-- CreateIndex
CREATE INDEX "shifts_branch_id_status_idx" ON "shifts"("branch_id", "status");

-- CreateIndex
CREATE INDEX "shifts_branch_id_opened_at_idx" ON "shifts"("branch_id", "opened_at");

-- CreateIndex
CREATE INDEX "shifts_user_id_idx" ON "shifts"("user_id");

-- CreateIndex
CREATE INDEX "pos_sessions_shift_id_idx" ON "pos_sessions"("shift_id");

-- CreateIndex
CREATE INDEX "pos_sessions_user_id_idx" ON "pos_sessions"("user_id");

-- CreateIndex
CREATE INDEX "pos_sessions_device_id_idx" ON "pos_sessions"("device_id");

-- CreateIndex
CREATE INDEX "cash_register_reports_branch_id_created_at_idx" ON "cash_register_reports"("branch_id", "created_at");

-- CreateIndex
CREATE INDEX "cash_register_reports_shift_id_idx" ON "cash_register_reports"("shift_id");

-- CreateIndex
CREATE INDEX "cash_register_reports_user_id_idx" ON "cash_register_reports"("user_id");

-- CreateIndex
CREATE INDEX "cash_handovers_branch_id_created_at_idx" ON "cash_handovers"("branch_id", "created_at");

-- CreateIndex
CREATE INDEX "cash_handovers_to_session_id_status_idx" ON "cash_handovers"("to_session_id", "status");

-- CreateIndex
CREATE INDEX "cash_handovers_from_session_id_status_idx" ON "cash_handovers"("from_session_id", "status");

-- CreateIndex
CREATE INDEX "clients_branch_id_idx" ON "clients"("branch_id");

-- CreateIndex
CREATE INDEX "clients_branch_id_is_partner_idx" ON "clients"("branch_id", "is_partner");

-- CreateIndex
CREATE UNIQUE INDEX "clients_branch_id_phone_is_partner_key" ON "clients"("branch_id", "phone", "is_partner");

-- CreateIndex
CREATE INDEX "clients_group_id_idx" ON "clients"("group_id");

-- CreateIndex
CREATE INDEX "client_groups_branch_id_idx" ON "client_groups"("branch_id");

-- CreateIndex
CREATE INDEX "wholesale_marks_branch_id_kind_idx" ON "wholesale_marks"("branch_id", "kind");

-- CreateIndex
CREATE INDEX "wholesale_rules_branch_id_created_at_idx" ON "wholesale_rules"("branch_id", "created_at");

-- CreateIndex
CREATE INDEX "loyalty_tiers_branch_id_idx" ON "loyalty_tiers"("branch_id");

-- CreateIndex
CREATE INDEX "sale_assembly_branch_id_started_at_idx" ON "sale_assembly"("branch_id", "started_at");

-- CreateIndex
CREATE UNIQUE INDEX "receipt_sequences_branch_id_date_key" ON "receipt_sequences"("branch_id", "date");

-- CreateIndex
CREATE UNIQUE INDEX "sales_offline_id_key" ON "sales"("offline_id");

-- CreateIndex
CREATE UNIQUE INDEX "sales_receipt_no_key" ON "sales"("receipt_no");

-- CreateIndex
CREATE INDEX "sales_branch_id_created_at_idx" ON "sales"("branch_id", "created_at");

-- CreateIndex
CREATE INDEX "sales_branch_id_completed_at_idx" ON "sales"("branch_id", "completed_at");

-- CreateIndex
CREATE INDEX "sales_shift_id_idx" ON "sales"("shift_id");

-- CreateIndex
CREATE INDEX "sales_user_id_idx" ON "sales"("user_id");

-- CreateIndex
CREATE INDEX "sales_pos_session_id_status_idx" ON "sales"("pos_session_id", "status");

-- CreateIndex
CREATE INDEX "sales_is_fiscalized_idx" ON "sales"("is_fiscalized");

-- CreateIndex
CREATE INDEX "sales_synced_at_idx" ON "sales"("synced_at");

-- CreateIndex
CREATE INDEX "sales_debt_at_idx" ON "sales"("debt_at");

-- CreateIndex
CREATE INDEX "sales_layaway_at_idx" ON "sales"("layaway_at");

-- CreateIndex
CREATE INDEX "sales_split_group_id_idx" ON "sales"("split_group_id");

-- CreateIndex
CREATE INDEX "sales_status_layaway_at_idx" ON "sales"("status", "layaway_at");

-- CreateIndex
CREATE INDEX "sale_items_sale_id_idx" ON "sale_items"("sale_id");

-- CreateIndex
CREATE INDEX "sale_items_product_id_idx" ON "sale_items"("product_id");

-- CreateIndex
CREATE INDEX "sale_items_sale_id_kit_group_id_idx" ON "sale_items"("sale_id", "kit_group_id");

-- CreateIndex
CREATE INDEX "sale_items_mark_idx" ON "sale_items"("mark");

-- CreateIndex
CREATE INDEX "sale_payments_sale_id_idx" ON "sale_payments"("sale_id");

-- CreateIndex
CREATE INDEX "returns_branch_id_created_at_idx" ON "returns"("branch_id", "created_at");

-- CreateIndex
CREATE INDEX "returns_sale_id_idx" ON "returns"("sale_id");

-- CreateIndex
CREATE INDEX "return_items_return_id_idx" ON "return_items"("return_id");

-- CreateIndex
CREATE INDEX "return_payments_return_id_idx" ON "return_payments"("return_id");

-- CreateIndex
CREATE INDEX "return_payments_sale_payment_id_idx" ON "return_payments"("sale_payment_id");

-- CreateIndex
CREATE INDEX "terminal_refunds_sale_id_idx" ON "terminal_refunds"("sale_id");

-- CreateIndex
CREATE INDEX "terminal_refunds_sale_payment_id_idx" ON "terminal_refunds"("sale_payment_id");

-- CreateIndex
CREATE INDEX "terminal_refunds_return_id_idx" ON "terminal_refunds"("return_id");

-- CreateIndex
CREATE INDEX "cash_book_branch_id_created_at_idx" ON "cash_book"("branch_id", "created_at");

-- CreateIndex
CREATE INDEX "cash_book_shift_id_idx" ON "cash_book"("shift_id");

-- CreateIndex
CREATE INDEX "encashments_branch_id_idx" ON "encashments"("branch_id");

-- CreateIndex
CREATE INDEX "encashments_shift_id_idx" ON "encashments"("shift_id");

-- CreateIndex
CREATE INDEX "expenses_config_branch_id_idx" ON "expenses_config"("branch_id");

-- CreateIndex
CREATE UNIQUE INDEX "timesheets_user_id_date_key" ON "timesheets"("user_id", "date");

-- CreateIndex
CREATE INDEX "timesheets_branch_id_date_idx" ON "timesheets"("branch_id", "date");

-- CreateIndex
CREATE INDEX "payroll_branch_id_period_start_idx" ON "payroll"("branch_id", "period_start");

-- CreateIndex
CREATE INDEX "post_shipments_branch_id_status_idx" ON "post_shipments"("branch_id", "status");

-- CreateIndex
CREATE INDEX "post_shipments_branch_id_phone_idx" ON "post_shipments"("branch_id", "phone");

-- CreateIndex
CREATE UNIQUE INDEX "post_shipments_branch_id_seq_key" ON "post_shipments"("branch_id", "seq");

-- CreateIndex
CREATE UNIQUE INDEX "post_shipment_sales_sale_id_key" ON "post_shipment_sales"("sale_id");

-- CreateIndex
CREATE INDEX "post_shipment_sales_shipment_id_idx" ON "post_shipment_sales"("shipment_id");

-- CreateIndex
CREATE INDEX "post_senders_branch_id_is_active_idx" ON "post_senders"("branch_id", "is_active");

-- CreateIndex
CREATE INDEX "settings_branch_id_idx" ON "settings"("branch_id");

-- CreateIndex
CREATE UNIQUE INDEX "settings_branch_id_key_key" ON "settings"("branch_id", "key");

-- CreateIndex
CREATE INDEX "idx_daily_reports_branch_date" ON "daily_reports"("branch_id", "report_date");

-- CreateIndex
CREATE INDEX "sync_outbox_branch_id_synced_at_idx" ON "sync_outbox"("branch_id", "synced_at");

-- CreateIndex
CREATE INDEX "sync_outbox_branch_id_queue_type_synced_at_created_at_idx" ON "sync_outbox"("branch_id", "queue_type", "synced_at", "created_at");

-- CreateIndex
CREATE INDEX "sync_outbox_created_at_idx" ON "sync_outbox"("created_at");

-- CreateIndex
CREATE INDEX "sync_outbox_branch_id_seq_idx" ON "sync_outbox"("branch_id", "seq");

-- CreateIndex
CREATE INDEX "sync_outbox_record_id_idx" ON "sync_outbox"("record_id");

-- CreateIndex
CREATE INDEX "idempotency_keys_created_at_idx" ON "idempotency_keys"("created_at");

-- CreateIndex
CREATE UNIQUE INDEX "idempotency_keys_branch_id_user_id_route_key_key" ON "idempotency_keys"("branch_id", "user_id", "route", "key");

-- CreateIndex
CREATE INDEX "audit_logs_branch_id_created_at_idx" ON "audit_logs"("branch_id", "created_at");

-- CreateIndex
CREATE INDEX "audit_logs_user_id_idx" ON "audit_logs"("user_id");

-- CreateIndex
CREATE INDEX "audit_logs_entity_type_entity_id_idx" ON "audit_logs"("entity_type", "entity_id");

-- CreateIndex
CREATE UNIQUE INDEX "remote_command_log_command_id_key" ON "remote_command_log"("command_id");

-- CreateIndex
CREATE INDEX "remote_command_log_branch_id_created_at_idx" ON "remote_command_log"("branch_id", "created_at");

-- CreateIndex
CREATE UNIQUE INDEX "error_logs_fingerprint_key" ON "error_logs"("fingerprint");

-- CreateIndex
CREATE INDEX "error_logs_sent_at_idx" ON "error_logs"("sent_at");

-- CreateIndex
CREATE INDEX "error_logs_last_at_idx" ON "error_logs"("last_at");

-- CreateIndex
CREATE INDEX "suggestions_branch_id_created_at_idx" ON "suggestions"("branch_id", "created_at");

-- CreateIndex
CREATE INDEX "suggestions_sent_at_idx" ON "suggestions"("sent_at");

-- CreateIndex
CREATE INDEX "product_photos_product_id_sort_idx" ON "product_photos"("product_id", "sort");

-- CreateIndex
CREATE INDEX "supplier_returns_branch_id_created_at_idx" ON "supplier_returns"("branch_id", "created_at");

-- CreateIndex
CREATE INDEX "supplier_returns_supplier_id_idx" ON "supplier_returns"("supplier_id");

-- CreateIndex
CREATE INDEX "supplier_return_items_return_id_idx" ON "supplier_return_items"("return_id");

-- CreateIndex
CREATE INDEX "supplier_return_items_product_id_idx" ON "supplier_return_items"("product_id");

-- CreateIndex
CREATE INDEX "shift_crew_branch_id_left_at_idx" ON "shift_crew"("branch_id", "left_at");

-- CreateIndex
CREATE INDEX "sale_crew_sale_id_idx" ON "sale_crew"("sale_id");

-- CreateIndex
CREATE INDEX "sale_crew_user_id_idx" ON "sale_crew"("user_id");

-- CreateIndex
CREATE INDEX "owner_tasks_branch_id_kind_idx" ON "owner_tasks"("branch_id", "kind");

-- CreateIndex
CREATE UNIQUE INDEX "owner_task_marks_task_id_day_key" ON "owner_task_marks"("task_id", "day");
