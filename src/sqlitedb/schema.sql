-- Схема основной базы магазина: таблицы, ключи и индексы
-- Типы: DECIMAL — деньги/количество, DATETIME — текст «YYYY-MM-DD HH:MM:SS.mmm» в UTC (как MySQL), BOOLEAN — 0/1, JSON — текст.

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
CREATE TABLE "loyalty_tiers" (
    "id" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,
    "branch_id" TEXT NOT NULL COLLATE MYSQL_CI,
    "amount_from" DECIMAL NOT NULL,
    "discount_percent" DECIMAL NOT NULL,
    CONSTRAINT "loyalty_tiers_branch_id_fkey" FOREIGN KEY ("branch_id") REFERENCES "branches" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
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
CREATE INDEX "loyalty_tiers_branch_id_idx" ON "loyalty_tiers"("branch_id");

-- CreateIndex
CREATE INDEX "settings_branch_id_idx" ON "settings"("branch_id");

-- CreateIndex
CREATE UNIQUE INDEX "settings_branch_id_key_key" ON "settings"("branch_id", "key");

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
